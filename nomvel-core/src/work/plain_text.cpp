/*
 * Flattens the data of an artifact to plain text, one line break before each text it takes.
 * work_artifact_plain_text visits the variant, and the overload for the held type appends its
 * chosen fields in reading order through piece, pair or joined. All three end in out_, which take
 * hands over at the end. pair, joined and the subject overload share scratch_, so each must finish
 * its line before another starts.
 */
#include "nomvel/core/work/plain_text.hpp"

#include <string_view>

#include "nomvel/core/utf8.hpp"

namespace nomvel::core::work {

namespace {

// Space, middle dot, space.
constexpr std::string_view kJoin = " \xC2\xB7 ";

// One output buffer; joined and labelled lines are built in a scratch text and appended like any piece.
class PlainText {
 public:
  // The line break goes before the text, not after it, so any nonempty result begins with one: the
  // texts A, empty and B give a break, A, a break, B. Empty texts leave no blank line.
  void piece(std::string_view text) {
    if (text.empty()) return;
    out_ += '\n';
    out_ += text;
  }
  // Without this overload a std::string would convert equally well to a string_view and to an
  // optional, and the call would be ambiguous.
  void piece(const std::string& text) { piece(std::string_view(text)); }
  void piece(const std::optional<std::string>& text) {
    if (text) piece(*text);
  }
  // "label: value"; never empty, so an empty label still gives a line that begins with the colon.
  void pair(std::string_view label, std::string_view value) {
    scratch_.assign(label);
    scratch_ += ": ";
    scratch_ += value;
    piece(scratch_);
  }
  // The texts on one line with " · " between them; nothing when that line is empty.
  template <class Range, class Text>
  void joined(const Range& items, Text text_of) {
    scratch_.clear();
    // A flag is used instead of testing whether scratch_ is empty, because the first item may
    // itself be empty and must still be followed by a separator. Cells empty and b give " · b"; a
    // single empty cell gives no line.
    bool first = true;
    for (const auto& item : items) {
      if (!first) scratch_ += kJoin;
      scratch_ += text_of(item);
      first = false;
    }
    piece(scratch_);
  }

  // Moves the buffer out, so it is meant as the last call on the object.
  std::string take() { return std::move(out_); }

  void operator()(const WorkDocumentData& d) {
    for (const auto& p : d.paragraphs) piece(p);
  }
  // Each table cell gets a line of its own, whereas a sheet row is joined into one line.
  void operator()(const WorkTableData& d) {
    for (const auto& c : d.columns) piece(c);
    for (const auto& row : d.rows) {
      for (const auto& cell : row) piece(cell);
    }
  }
  void operator()(const WorkComparisonData& d) {
    for (const auto& c : d.criteria) piece(c);
    for (const auto& a : d.alternatives) {
      piece(a.name);
      for (const auto& v : a.values) piece(v);
    }
  }
  // Only the axis labels are taken; the charted values do not appear in the text.
  void operator()(const WorkChartData& d) {
    piece(d.x_label);
    piece(d.y_label);
  }
  void operator()(const WorkChecklistData& d) {
    for (const auto& i : d.items) piece(i.text);
  }

  void operator()(const WorkEvidenceCollectionData& d) {
    piece(d.summary);
    for (const auto& s : d.subjects) piece(s.name);
    for (const auto& e : d.entries) piece(e.title);
  }
  void operator()(const WorkComparisonMatrixData& d) {
    for (const auto& s : d.subjects) piece(s.name);
    for (const auto& c : d.criteria) piece(c.name);
    for (const auto& row : d.cells) {
      for (const auto& cell : row) {
        // Only a cell holding a WorkTextValue gives its value. Cells of another kind still give
        // their note.
        if (const auto* text = std::get_if<WorkTextValue>(&cell.value)) piece(text->text);
        piece(cell.note);
      }
    }
    for (const auto& note : d.notes) piece(note);
  }
  void operator()(const WorkFindingsData& d) {
    for (const auto& s : d.subjects) piece(s.name);
    for (const auto& f : d.items) {
      piece(f.claim);
      piece(f.detail);
    }
  }
  void operator()(const WorkBrowserResourcePreviewData& d) {
    piece(d.title);
    piece(d.summary);
  }
  void operator()(const WorkDiagramData& d) {
    for (const auto& n : d.nodes) {
      piece(n.name);
      piece(n.note);
    }
    for (const auto& e : d.edges) piece(e.label);
  }
  void operator()(const WorkCodeData& d) {
    piece(d.text);
    for (const auto& n : d.notes) piece(n.text);
  }
  // The markdown is appended as it stands, with its markup and line breaks.
  void operator()(const WorkAnswerData& d) { piece(d.markdown); }
  void operator()(const WorkReplyData& d) {
    piece(d.headline);
    piece(d.text);
    for (const auto& f : d.figures) pair(f.label, f.value);
    for (const auto& p : d.points) piece(p);
  }
  void operator()(const WorkPicksData& d) {
    for (const auto& p : d.items) {
      piece(p.name);
      piece(p.subtitle);
      if (p.price) piece(p.price->display);
      piece(p.why);
    }
  }
  void operator()(const WorkPlanData& d) {
    for (const auto& s : d.steps) {
      piece(s.title);
      piece(s.detail);
    }
  }
  void operator()(const WorkListData& d) {
    for (const auto& i : d.items) {
      piece(i.title);
      piece(i.detail);
      // A quote may hold line breaks, so one item can spread over more lines than it has fields.
      if (i.from) piece(i.from->quote);
    }
  }
  void operator()(const WorkSheetData& d) {
    for (const auto& c : d.columns) piece(c.label);
    // Empty cells keep their place in the row: a, empty, c gives "a ·  · c", so the number of
    // separators still shows the number of cells.
    for (const auto& r : d.rows) joined(r.cells, [](const std::string& cell) -> std::string_view { return cell; });
  }
  void operator()(const WorkPlotData& d) {
    for (const auto& s : d.series) piece(s.name);
    piece(d.basis);
  }
  void operator()(const WorkDiffData& d) {
    piece(d.path);
    piece(d.summary);
  }
  void operator()(const WorkDraftData& d) {
    piece(d.subject);
    piece(d.body);
  }
  void operator()(const WorkProjectData& d) {
    piece(d.name);
    piece(d.summary);
    joined(d.stack, [](const WorkProjectStackV1& s) -> std::string_view { return s.name; });
    for (const auto& s : d.scripts) pair(s.name, s.command);
  }
  void operator()(const WorkMediaData& d) { piece(d.title); }
  void operator()(const WorkSubjectData& d) {
    scratch_.assign(d.noun);
    scratch_ += ' ';
    if (d.reference) scratch_ += *d.reference;
    // The trimmed text is a view into scratch_, and the length to keep is its end measured from
    // the start of scratch_. With two spaces before the noun hotel and no reference, scratch_ has
    // 8 bytes, the view starts at 2 with length 5, and 7 bytes are kept. A blank line is handled
    // apart and gives nothing. piece copies the result before pair reuses scratch_ below.
    const std::string_view trimmed = utf8::trim_white_space(scratch_);
    // Only the end is trimmed: white space before the noun stays.
    piece(trimmed.empty() ? std::string_view()
                          : std::string_view(scratch_).substr(0, trimmed.data() + trimmed.size() - scratch_.data()));
    piece(d.title);
    piece(d.summary);
    for (const auto& f : d.facts) pair(f.label, f.value);
  }

 private:
  std::string out_;
  std::string scratch_;
};

}  // namespace

// The visitor is passed as an lvalue, so the text gathers in this object and take finds it there.
// A type added to the variant needs its own overload in PlainText.
std::string work_artifact_plain_text(const WorkArtifactDataV1& data) {
  PlainText text;
  std::visit(text, data);
  return text.take();
}

}  // namespace nomvel::core::work
