#pragma once
// The check that a sheet's values come from what its cited pages showed. A model easily copies a value from one page
// and cites another: every cell must occur as a whole token in the cited page's text, or in exactly one other page of
// the same read, whose source the row then cites instead.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::app::work_lead {

struct RunSource;

// The keys of every source that supports a checked cell, each once in the order first found; a row whose cells were
// checked cites (by key text) the first source that supported one. A cell that no source, or more than one other
// source, supports refuses the sheet with its row and cell numbers. Rows citing no known source, or a page without a
// record fit for value checks, are not checked.
std::expected<std::vector<std::string>, std::string> sheet_value_sources(nlohmann::json& sheet,
                                                                         std::span<const std::string> source_keys,
                                                                         std::span<const RunSource> sources);

// Whether `candidate`, a page of the same read as `cited` with a record fit for value checks, shows `value` as a whole
// token of its text, its lines joined by single spaces.
bool value_found_in_source(const RunSource& candidate, const RunSource& cited, std::string_view value);

}  // namespace nomvel::app::work_lead
