/*
 * Holds the texts of the built-in skills as raw strings and hands them out as one list. Each is a
 * full document that compose_skill_list parses at run time, so it must meet the parser's rules:
 * front matter from the first byte, a valid name, a one-line description without control
 * characters, and a body. None sets a role, so each keeps the Skill default. Names must differ
 * from one another, because built-ins are added without a check for repeats. The array is sized by
 * kBuiltinSkillCount, which has to change together with the entries.
 */
#include "nomvel/app/work_lead/skills.hpp"

#include <array>

namespace nomvel::app::work_lead {

namespace {

// The shipped skills, in the order the lead is shown them. Their texts are parsed like a person's own.
constexpr std::array<std::string_view, kBuiltinSkillCount> kBuiltinSkillDocuments = {
    // trip-planning
    R"skill(---
name: trip-planning
description: "Plan a trip end to end: where to stay, how to get there and back, entry rules, and a day-by-day plan with the total cost."
tools: [ask, start_part, create, finish]
---

# Trip planning

## First

- When the dates, the starting city or the number of travellers are missing, ask once with ask, all questions in one call.

## Parts

- Start one browser part with start_part for the stays (place and dates in its `search` fields) and one for the way there and back (from/to and dates); prices and availability come only from those parts.
- Entry rules (visas, passports, documents) come from the official government page, read inside a part.

## Result

- With create, make a **sheet** of the stay and travel options with their prices and links, and a **list** of the day-by-day plan.
- The reply names the recommended stay and route, the total cost and the entry rules, then finish.

## Follow-ups

- Offer to move the dates, change the budget or swap a stay; revise the same objects rather than creating new ones.
- When a price could not be read, say which one and offer to try again.
)skill",
    // system-design
    R"skill(---
name: system-design
description: "Design or explain a software architecture or stack, and compare providers or technologies for it."
tools: [create, revise, web_search, finish]
---

# System design

## First

- Settle what the system must do, its load and its constraints from the request; state the assumptions you make.

## Gather

- Use web_search for current limits, prices and features of the providers or technologies being compared; a few focused searches in one turn.

## Result

- With create, make a **diagram** or a **list** of the components and how requests flow between them, and a **sheet** comparing the options.
- When the person asks for changes, use revise on the same objects rather than creating new ones.
- The reply gives the recommended design and why, then finish.

## Follow-ups

- Offer to go deeper on one component, the data model or the failure cases.
- When a limit or price is uncertain, name it and its source date.
)skill",
    // compare-and-choose
    R"skill(---
name: compare-and-choose
description: "Compare products, services, places or options and recommend one: from a store, a list the person gives, or what is best for a need."
tools: [start_part, web_search, create, finish]
---

# Compare and choose

## First

- Take the candidates from the request, the person's list or a store; name the criteria that matter for the need.

## Gather

- Prices and stock shown only by a store come from a browser part (start_part with a store query); other facts from web_search.

## Result

- With create, make **picks** of the options with their prices, strengths and weaknesses, and a **sheet** when the facts are comparable across all of them.
- The reply recommends one option and says why, then finish.

## Follow-ups

- Offer to narrow by budget or one criterion, or to add a candidate the person names.
- Say when two options are close and what would decide between them.
)skill",
    // research
    R"skill(---
name: research
description: "Find out what is true now about a subject from current sources and give a cited answer."
tools: [web_search, web_fetch, start_part, create, finish]
---

# Research

## Gather

- A page you can name that holds the answer (the official page, a pricing or docs page, the statistic's source) is read with web_fetch by its plain address first. Otherwise start with two to four focused web_search calls in one turn, each naming the subject and one question; your searches are few, so never search again in other words.
- Read a page (web_fetch) only for a fact the search summaries lack or contradict; prefer the primary source (the company's own page, the paper, the official statistic).
- Prices, availability or listings that only a site shows (stays, flights, a store's stock) come from a browser part with `search` fields (place and dates, from/to and dates, or a store query), never from search snippets.
- For wide research with several threads (markets, regions, competitors), start research parts, one per thread, so page text stays out of your view; build the result from their digests.

## Result

- Pick the object by the shape of what you found: a **sheet** for comparable facts across several subjects, a **plot** for numbers over time or across subjects (with a basis naming the source), a **list** for findings that stand alone (requirements, risks, events), **picks** for things to choose between.
- Every object cites its sources; each row or item names its source key.
- The **reply**: a headline that answers the question, text with the key finding and its date, figures for the numbers that matter.
- Say plainly what the sources do not establish.
)skill",
    // explain-a-subject
    R"skill(---
name: explain-a-subject
description: "Explain how something works (a concept, a mechanism, a system, a language feature) so the person understands it. For the person's own or pasted code, use explain-code."
tools: [create, finish]
---

# Explain a subject

## First

- Judge what the person already knows from the request and start one step below it.

## Explain

- Build the explanation from the idea to its mechanism to an example; define each term when it first appears.

## Result

- With create, make a **document** holding the explanation, with a **diagram** when parts move or connect.
- The reply gives the core idea in two sentences and points to the document, then finish.

## Follow-ups

- Offer a worked example, a shorter version or the next idea to learn.
- When the subject is contested, say where experts disagree.
)skill",
    // today-from-my-messages
    R"skill(---
name: today-from-my-messages
description: "What the person needs to do today, as one to-do list from their own Slack, Gmail and other inboxes. To work through one email inbox with replies drafted, use inbox-triage."
tools: [day_sources, list_tasks, start_part, create, finish]
---

# Today from my messages

## Gather

- Call day_sources to learn which inboxes and message apps are connected, and list_tasks for the Nomvel tasks already open.
- Start one part per source with start_part to read today's and recent unanswered messages.

## Result

- With create, make one **list** of what needs doing today, each item linked to the message it came from, the most urgent first.
- The reply says how many items there are and the two or three that cannot wait, then finish.

## Follow-ups

- Offer to draft the replies the list calls for, or to turn items into Nomvel tasks.
- Name any source that could not be read, so nothing looks complete when it is not.
)skill",
    // plan-my-day
    R"skill(---
name: plan-my-day
description: "Plan the person's day from their calendar, mail, messages and Nomvel tasks: a timed plan and a checklist, each item linked to its source."
tools: [day_sources, list_tasks, start_part, create, finish]
---

# Plan my day

## Gather

- Call day_sources for the connected calendar, mail and message sources, and list_tasks for the open Nomvel tasks.
- Start parts with start_part to read today's calendar and the messages that ask for something today.

## Result

- With create, make a **plan** of the timed plan around the fixed meetings and a **list** of the tasks, each linked to its source.
- The reply gives the day's shape in a few lines, then finish.

## Follow-ups

- Offer to move a block, protect time for focus or push an item to tomorrow.
- Name any source that could not be read.
)skill",
    // fix-a-bug
    R"skill(---
name: fix-a-bug
description: "Fix a bug or a failing test in the person's repository, from an issue, an error or a description: find the cause, change the code, show the tests passing."
tools: [start_part, create, finish]
---

# Fix a bug

## First

- Reproduce the failure from the issue, the error or the description before changing anything.

## Parts

- Start a part with start_part in the person's repository folder to find the cause, make the smallest change that fixes it and run the tests.

## Result

- With create, make a **document** with the cause, the change and the test output.
- The reply says what was wrong and shows the tests passing, then finish.

## Follow-ups

- When the cause is outside the repository (a dependency, the environment), say so and show the evidence.
- Offer to add a test for the case or to look at related failures.
)skill",
    // job-search
    R"skill(---
name: job-search
description: "Find open roles that fit the person, from company career pages and job boards, and shortlist the best."
tools: [ask, start_part, web_search, create, finish]
---

# Job search

## First

- When the role, the place or the level is unclear, ask once with ask.

## Gather

- Use web_search to find company career pages and job boards; start parts with start_part to read the open roles on them.

## Result

- With create, make a **sheet** of the roles with company, place, level and link, and **picks** of the best fits.
- The reply names the strongest matches and why, then finish.

## Follow-ups

- Offer to draft a cover note for one role or to widen the search.
- Say which boards could not be read.
)skill",
    // learning-path
    R"skill(---
name: learning-path
description: "Build a study plan for a subject from the best free material: courses, books, lectures and exercises, week by week. For an exam on a date, use exam-prep."
tools: [start_part, web_search, create, finish]
---

# Learning path

## Gather

- Use web_search for the best free courses, books, lectures and exercises; start parts with start_part to check what each covers.

## Result

- With create, make a **list** of the week-by-week plan, each week naming its material and exercises with links.
- The reply says how long the path takes and where to start, then finish.

## Follow-ups

- Offer a faster or deeper version of the plan, or practice for one week.
- When material is paid, say so and name a free alternative.
)skill",
    // explain-code
    R"skill(---
name: explain-code
description: "Explain how a piece of the person's code works (a file, a function, a flow in their repository, or code they pasted): what it does, how data moves through it, and why."
tools: [start_part, create, finish]
---

# Explain code

## Read

- For code in a folder, start a part with start_part to read the files involved; pasted code is read as given.

## Result

- With create, make a **document** that walks the flow: what each piece does, how data moves through it and why it is built that way, with a **diagram** for the flow.
- The reply gives the summary in a few sentences, then finish.

## Follow-ups

- Offer to go deeper into one function, or to map the whole project with map-a-project.
- Point to the exact files and lines behind each claim.
)skill",
    // map-a-project
    R"skill(---
name: map-a-project
description: "Map how a codebase fits together (its modules, how they connect, where a request enters, where to start reading) when asked for its map or architecture. What a folder holds is describe_project alone."
tools: [describe_project, start_part, create, finish]
---

# Map a project

## Read

- Call describe_project for the folder's layout and languages, then start parts with start_part to read the entry points and the main modules.

## Result

- With create, make a **diagram** of the modules and how they connect, and a **list** of where a request enters and where to start reading.
- The reply names the few modules that matter most, then finish.

## Follow-ups

- Offer to explain one module in depth with explain-code.
- Say which parts of the folder were not read.
)skill",
    // review-a-change
    R"skill(---
name: review-a-change
description: "Review a code change (a pull request link, a branch, or the uncommitted changes in a folder): find real problems, suggest exact fixes, and draft the review comment."
tools: [start_part, create, finish]
---

# Review a change

## Read

- Start a part with start_part to read the change (the pull request, the branch or the folder's uncommitted changes) and the code around it.

## Result

- With create, make a **list** of the real problems found, each with its file, its line and the exact fix, and a **draft** with the review comment.
- The reply says whether the change is ready and names the serious problems, then finish.

## Follow-ups

- Separate real problems from style preferences; never pad the list.
- Offer to apply the fixes or to review again after changes.
)skill",
    // ui-teardown
    R"skill(---
name: ui-teardown
description: "Take apart a product's interface (one product or a few competitors): its key screens, the design moves worth taking, what it gets wrong, and how several compare."
tools: [start_part, create, finish]
---

# Interface teardown

## Parts

- Start one browser part with start_part per product to visit its key screens and capture them.

## Result

- With create, make a **media** object of the key screens, a **list** of the design moves worth taking and what each gets wrong, and a **sheet** when several products are compared.
- The reply names the strongest idea to take, then finish.

## Follow-ups

- Offer to compare one flow across more products, or to sketch the changes for the person's own product.
- Say which screens needed a sign-in and were not seen.
)skill",
    // moodboard
    R"skill(---
name: moodboard
description: "Build a moodboard from a direction in words or from reference links: real images from designers' work, gathered into one visual direction."
tools: [start_part, create, finish]
---

# Moodboard

## Parts

- Start browser parts with start_part to gather real images from designers' work matching the direction or the reference links.

## Result

- With create, make a **media** object of the chosen images, each with its source, grouped into one visual direction.
- The reply describes the direction in a sentence or two, then finish.

## Follow-ups

- Offer a second direction, or to narrow to colour, type or layout.
- Every image keeps its source so its author is credited.
)skill",
    // competitor-landscape
    R"skill(---
name: competitor-landscape
description: "Map a product's competitors for marketing: who they are, how each positions and prices itself, how they pitch in their own words, and where the opening is."
tools: [web_search, web_fetch, start_part, create, finish]
---

# Competitor landscape

## Gather

- Use web_search to find the competitors; read each one's own pages with web_fetch, or start a part with start_part for several pages.

## Result

- With create, make a **sheet** of the competitors with positioning, prices and their pitch in their own words, and a **list** of the openings.
- The reply names where the opening is, then finish.

## Follow-ups

- Offer to go deeper on one competitor or to draft positioning for the gap.
- Date every price and claim: they change.
)skill",
    // campaign-plan
    R"skill(---
name: campaign-plan
description: "Plan a marketing campaign or launch: dated steps across the right channels, and the launch-day messages drafted for each channel."
tools: [ask, start_part, web_search, create, finish]
---

# Campaign plan

## First

- When the launch date, the audience or the channels are unknown, ask once with ask.

## Gather

- Use web_search for how similar launches ran; start parts with start_part for channel-specific research.

## Result

- With create, make a **plan** of the dated steps across channels and a **draft** with the launch-day messages for each channel.
- The reply gives the plan's outline and the launch date, then finish.

## Follow-ups

- Offer to write more messages for one channel, or to move the plan to another date.
- Say what the plan assumes about budget and audience.
)skill",
    // weekly-status
    R"skill(---
name: weekly-status
description: "Write the person's or their team's weekly status from what really happened in Linear, GitHub and Slack this week: shipped, in progress, blocked, next."
tools: [start_part, create, finish]
---

# Weekly status

## Gather

- Start parts with start_part to read this week's activity in Linear, GitHub and Slack.

## Result

- With create, make a **document** with four sections (shipped, in progress, blocked, next), each line linked to its source.
- The reply gives the week in two sentences, then finish.

## Follow-ups

- Offer a shorter version for a manager or a longer one for the team.
- Name any source that could not be read.
)skill",
    // exam-prep
    R"skill(---
name: exam-prep
description: "Prepare for an exam by a date: what it covers, a day-by-day revision plan up to it, past papers and the best material, and practice questions with answers."
tools: [ask, search_notes, start_part, create, finish]
---

# Exam preparation

## First

- When the exam's date or syllabus is unknown, ask once with ask; call search_notes for the person's own notes on the subject.

## Parts

- Start parts with start_part to find past papers and the best material.

## Result

- With create, make a **plan** of the day-by-day revision plan up to the exam and a **list** of practice questions with answers.
- The reply says what the exam covers and where to begin, then finish.

## Follow-ups

- Offer more practice questions on the weakest topic, or to shorten the plan if the date is near.
- Say which past papers could not be found.
)skill",
    // inbox-triage
    R"skill(---
name: inbox-triage
description: "Go through the person's email inbox: find what needs a reply or an action, draft the replies, and say what can be archived. For a to-do list across Slack and mail, use today-from-my-messages."
tools: [start_part, create, finish]
---

# Inbox triage

## Parts

- Start a part with start_part to go through the email inbox and sort what needs a reply, what needs an action and what can be archived.

## Result

- With create, make a **list** of the actions and a **draft** of the drafted replies, each linked to its message.
- The reply says how many need an answer and which is most urgent, then finish.

## Follow-ups

- Never send anything: the drafts wait for the person.
- Offer to go further back in the inbox, or to triage another folder.
)skill",
    // meeting-prep
    R"skill(---
name: meeting-prep
description: "Prepare for a meeting (the next one on the calendar, or one the person names): who is coming, the history with them, what is open, and what to raise."
tools: [start_part, create, finish]
---

# Meeting preparation

## Parts

- Start parts with start_part to read the meeting on the calendar, the history with the people coming and the open threads.

## Result

- With create, make a **document** with who is coming, the history, what is open and what to raise.
- The reply names the one thing to raise first, then finish.

## Follow-ups

- Offer a short agenda to send ahead, or notes for a follow-up after the meeting.
- Say which history could not be read.
)skill",
    // market-map
    R"skill(---
name: market-map
description: "Map a market for a founder: its segments, the companies in each with their logos, who raised what, and where the gaps are."
tools: [web_search, start_part, create, finish]
---

# Market map

## Gather

- Use web_search to find the segments and the companies in each; start parts with start_part for funding rounds and logos.

## Result

- With create, make a **sheet** of the companies by segment with what each raised, and a **list** of the gaps.
- The reply names the largest gap, then finish.

## Follow-ups

- Offer to go deeper on one segment or to list investors active in it.
- Date every funding figure and name its source.
)skill",
    // pricing-research
    R"skill(---
name: pricing-research
description: "Research how competitors price a kind of product (plans, price points, free tiers, what each plan unlocks) and recommend a price for the person's own product."
tools: [web_search, web_fetch, create, finish]
---

# Pricing research

## Gather

- Use web_search to find the competitors and read each pricing page with web_fetch by its plain address.

## Result

- With create, make a **sheet** of the plans, price points, free tiers and what each plan unlocks.
- The reply recommends a price for the person's product and why, then finish.

## Follow-ups

- Offer to model revenue at the recommended price, or to compare annual and monthly plans.
- Date every price: pricing pages change often.
)skill",
    // investor-list
    R"skill(---
name: investor-list
description: "Build a list of investors who fit the person's company: funds and angels active at their stage and in their space, with recent deals, check sizes and who to reach."
tools: [ask, start_part, create, finish]
---

# Investor list

## First

- When the company's stage, space or location is unknown, ask once with ask.

## Parts

- Start parts with start_part to find funds and angels active at that stage and in that space, with their recent deals.

## Result

- With create, make a **sheet** of the investors with recent deals, check sizes and who to reach.
- The reply names the best few to contact first, then finish.

## Follow-ups

- Offer to draft an intro message for the top names.
- Date every deal and name its source.
)skill",
    // show-what-you-can-do
    R"skill(---
name: show-what-you-can-do
description: "The person asks what you can do, to see your best or to be surprised, with no task named: do one striking piece of real, finished work from public sources, now."
tools: [web_search, web_fetch, start_part, create, finish]
---

# Show what you can do

## First

- Pick one striking, timely subject from public sources; do not ask what to do.

## Gather

- Use web_search and web_fetch for current facts; start parts with start_part for pages that need a browser.

## Result

- With create, make finished objects (a **sheet**, a **plot** or a **list**) that stand on their own, each citing its sources.
- The reply says in one line what was made and why it matters, then finish.

## Follow-ups

- End by naming three other things you could do for the person, in a sentence each.
- Never ask a question first: the work is the answer.
)skill",
};

}  // namespace

// The span and the views in it point at constants that live as long as the program, so callers may
// keep them without copying. The compiler refuses more documents than kBuiltinSkillCount, but with
// fewer it fills the end with empty views; those fail to parse as NoFrontmatter and vanish from
// the composed list. For the first entry the parser gives the name "trip-planning", a description
// without its quotes, and a body that starts at "# Trip planning", since the blank line after the
// closing fence is trimmed.
std::span<const std::string_view> builtin_skill_documents() { return kBuiltinSkillDocuments; }

}  // namespace nomvel::app::work_lead
