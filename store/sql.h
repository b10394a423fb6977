// SQL text helpers every store operation stands on: running a statement for its effect,
// writing values as literals and names as identifiers, and checking table names that come
// from a caller before they are placed into SQL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace duckdb {
class Connection;
class QueryResult;
}  // namespace duckdb

namespace kavo_nox {

// Runs sql on connection as one materialised query and discards the result. Several
// statements may be given; the first failing one fails the call. Throws std::runtime_error
// "DuckDB execute failed: " + DuckDB's error text.
void ExecuteSql(duckdb::Connection& connection, const std::string& sql);

// The error text of the first result in the chain starting at first (DuckDB links the results
// of a text of several statements through QueryResult::next) that reports an error; empty
// when none does.
std::string ResultChainError(duckdb::QueryResult& first);

// value as an SQL string literal: a single quote, the bytes of value with every single quote
// doubled, a single quote. No other byte is changed. Never fails.
std::string SqlLiteral(const std::string& value);

// name as a double-quoted SQL identifier with every inner double quote doubled. DuckDB matches
// quoted identifiers without regard to case, so a plain name keeps naming the same column.
std::string QuoteIdentifier(const std::string& name);

// The items joined with separator between each two ("a,b,c" for ","): the lists of SQL texts
// that statements are built from. Empty for no items.
std::string JoinSql(const std::vector<std::string>& items, std::string_view separator);

// name, or name followed by as many underscores as it takes to differ from every one of taken:
// a column the store adds to a query of its own next to a caller's columns.
std::string UnusedColumnName(std::string name, const std::vector<std::string>& taken);

// True when text is one to three dot-separated parts, each either a plain identifier
// ([A-Za-z_][A-Za-z0-9_$]*) or a non-empty double-quoted identifier whose inner double quotes
// are doubled. Nothing else (no blanks, no comments, no other characters) is accepted.
bool IsTableName(const std::string& text);

// Throws std::runtime_error "invalid table name: " + text + " (expected one to three
// dot-separated identifiers, each plain or double-quoted)" unless IsTableName(text).
void CheckTableName(const std::string& text);

}  // namespace kavo_nox
