// The names under which result columns are handed to callers: ABAP-safe field names for cursor
// pages, and distinct names for the JSON rows of queries.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kavo_nox {

// Longest ABAP-safe column name.
inline constexpr std::size_t kMaxAbapFieldName = 30;

// The ABAP-safe form of a column name: ASCII letters upper-cased, every other byte that is not
// 0-9, A-Z or '_' replaced by '_', leading and trailing '_' removed, "COL" when nothing is
// left, "C" prefixed when it starts with a digit, cut to 30 characters.
std::string AbapFieldName(const std::string& name);

// ABAP-safe, pairwise distinct names for a result's column names, in order. A name seen the
// k-th time gets the suffix "_k" (the base cut so that the whole stays within 30 characters);
// a candidate already given to an earlier column is never reused: k grows until it is free.
std::vector<std::string> UniqueAbapFieldNames(const std::vector<std::string>& names);

// Names that no two columns share, compared without regard to ASCII case as DuckDB compares
// them, by the same numbering as UniqueAbapFieldNames but on the names as they are and without
// a length limit: "a", "A" and "a" become "a", "A_2" and "a_3". Names without such a repetition
// stay as they are.
std::vector<std::string> UniqueColumnNames(const std::vector<std::string>& names);

}  // namespace kavo_nox
