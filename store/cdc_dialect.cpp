/*
 * Turns a change-capture request into text plans for the source database. MakeCdcDialect picks a
 * dialect by platform name, and AnyDbDialect refuses every plan. HanaDialect::Plan fills a CdcPlan
 * with the log table's names and columns, the provisioning statements, the read and prune queries,
 * and the teardown statements. Provisioning creates the sequence, then the log table, then the
 * triggers through AddTrigger, BuildCreateTrigger and BuildTriggerBody. The triggers and the read
 * queries share one column order, so the values of each log row line up with what the readers
 * select.
 */
#include "store/cdc_dialect.h"

#include <stdexcept>

#include "store/sql.h"

namespace kavo_nox {

namespace {

// Prefix of every default log table, sequence and trigger name.
constexpr char kLogPrefix[] = "ZCDC_";
constexpr char kTimestampColumn[] = "\"_TS\"";
constexpr char kAnyDbRefusal[] =
    "CDC: platform 'ANYDB' is not supported in v1 (only HANA); see ADR-0004 roadmap";

bool IsAsciiAlnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string UpperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Q(c) + "," for every data column, the start of every column list of the log.
std::string QuotedColumnsWithCommas(const CdcPlan& plan) {
  std::string out;
  for (const std::string& column : plan.columns) out += QuoteIdentifier(column) + ",";
  return out;
}

}  // namespace

// For example, "/bic/az1" becomes "_BIC_AZ1", and a two-byte character becomes two underscores.
std::string SanitizeCdcIdentifier(const std::string& text) {
  std::string out = UpperAscii(text);
  for (char& c : out) {
    if (!IsAsciiAlnum(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

std::unique_ptr<CdcDialect> MakeCdcDialect(const std::string& platform) {
  // Matching is ASCII upper-casing only, so "hana" and "Hana" both select HANA.
  if (platform.empty() || UpperAscii(platform) == "HANA") return std::make_unique<HanaDialect>();
  return std::make_unique<AnyDbDialect>();
}

std::string HanaDialect::Platform() const { return "HANA"; }

std::string AnyDbDialect::Platform() const { return "ANYDB"; }

CdcPlan AnyDbDialect::Plan(const CdcPlanRequest&) const { throw std::runtime_error(kAnyDbRefusal); }

CdcPlan HanaDialect::Plan(const CdcPlanRequest& request) const {
  if (request.source_table.empty()) throw std::runtime_error("CDC: empty source table");
  if (request.key_columns.empty()) {
    throw std::runtime_error("CDC: no key columns for " + request.source_table);
  }
  const std::string sanitized = SanitizeCdcIdentifier(request.source_table);
  // Only exactly 1 selects full logging; any other value logs deletes alone.
  const bool full_iud = request.full_iud == 1;

  CdcPlan plan;
  plan.key_cols = request.key_columns;
  // Delete-only logs, and full logs given no column list, record just the key columns.
  plan.columns = (full_iud && !request.columns.empty()) ? request.columns : request.key_columns;
  // Defaults come from the sanitized source: source "/bic/az1" gives log ZCDC__BIC_AZ1_LOG,
  // sequence ZCDC__BIC_AZ1_SEQ and trigger prefix ZCDC__BIC_AZ1.
  plan.log_table = request.log_table.empty() ? kLogPrefix + sanitized + "_LOG" : request.log_table;
  plan.seq_name = request.seq_name.empty() ? kLogPrefix + sanitized + "_SEQ" : request.seq_name;
  const std::string prefix =
      request.trigger_prefix.empty() ? kLogPrefix + sanitized : request.trigger_prefix;

  const std::string log = QuoteIdentifier(plan.log_table);
  const std::string op = QuoteIdentifier(plan.op_col);
  const std::string seq = QuoteIdentifier(plan.seq_col);
  // The list ends with a comma, so the operation column can follow it directly.
  const std::string data_columns = QuotedColumnsWithCommas(plan);

  // The sequence and log table are created before any trigger, since every trigger body inserts
  // into the table and draws from the sequence.
  plan.provision_ddl.push_back("CREATE SEQUENCE " + QuoteIdentifier(plan.seq_name) +
                               " START WITH 1 INCREMENT BY 1");
  std::string definitions;
  for (const std::string& column : plan.columns) {
    definitions +=
        QuoteIdentifier(column) + " NVARCHAR(" + std::to_string(request.column_length) + "),";
  }
  definitions += op + " NVARCHAR(1)," + seq + " BIGINT," + kTimestampColumn + " TIMESTAMP";
  plan.provision_ddl.push_back("CREATE COLUMN TABLE " + log + " (" + definitions + ")");

  // The delete trigger is in every plan and reads the OLD row; the insert and update triggers read
  // the NEW row.
  AddTrigger(prefix, plan, request, "D", "DELETE", "OLD", "oldr", 'D');
  if (full_iud) {
    AddTrigger(prefix, plan, request, "I", "INSERT", "NEW", "newr", 'I');
    AddTrigger(prefix, plan, request, "U", "UPDATE", "NEW", "newr", 'U');
  }

  // %POS% and %CONF% stay in the text for the caller to replace. read_sql returns log rows
  // numbered above %POS% in number order, and prune_sql deletes those at or below %CONF%.
  plan.read_sql = "SELECT " + data_columns + op + "," + seq + " FROM " + log + " WHERE " + seq +
                  " > %POS% ORDER BY " + seq;
  // The same columns as a derived table named LOGREAD, with the change number cast to INTEGER.
  plan.read_from = "(SELECT " + data_columns + op + ",CAST(" + seq + " AS INTEGER) AS " + seq +
                   " FROM " + log + ") AS LOGREAD";
  plan.prune_sql = "DELETE FROM " + log + " WHERE " + seq + " <= %CONF%";

  // Teardown reverses provisioning: the triggers go first, then the table and sequence they use.
  for (const std::string& name : plan.trigger_names) {
    plan.teardown_ddl.push_back("DROP TRIGGER " + QuoteIdentifier(name));
  }
  plan.teardown_ddl.push_back("DROP TABLE " + log);
  plan.teardown_ddl.push_back("DROP SEQUENCE " + QuoteIdentifier(plan.seq_name));
  return plan;
}

void HanaDialect::AddTrigger(const std::string& prefix, CdcPlan& plan,
                             const CdcPlanRequest& request, const std::string& suffix,
                             const std::string& event, const std::string& row_word,
                             const std::string& alias, char letter) {
  std::string name = prefix + "_" + suffix;
  plan.provision_ddl.push_back(
      BuildCreateTrigger(plan, request, name, event, row_word, alias, letter));
  // The name is moved only after the statement has been built from it.
  plan.trigger_names.push_back(std::move(name));
}

std::string HanaDialect::BuildCreateTrigger(const CdcPlan& plan, const CdcPlanRequest& request,
                                            const std::string& name, const std::string& event,
                                            const std::string& row_word, const std::string& alias,
                                            char letter) {
  return "CREATE TRIGGER " + QuoteIdentifier(name) + " AFTER " + event + " ON " +
         QuoteIdentifier(request.source_table) + " REFERENCING " + row_word + " ROW AS " + alias +
         " FOR EACH ROW BEGIN " + BuildTriggerBody(plan, alias, letter) + "; END";
}

std::string HanaDialect::BuildTriggerBody(const CdcPlan& plan, const std::string& alias,
                                          char letter) {
  std::string values;
  for (const std::string& column : plan.columns) {
    // Columns MANDT and VBELN with alias oldr and letter 'D' give
    // :oldr.Q(MANDT),:oldr.Q(VBELN),'D', then the sequence's NEXTVAL and CURRENT_TIMESTAMP, in the
    // same order as the column list built below.
    values += ":" + alias + "." + QuoteIdentifier(column) + ",";
  }
  values += std::string("'") + letter + "'," + QuoteIdentifier(plan.seq_name) +
            ".NEXTVAL,CURRENT_TIMESTAMP";
  return "INSERT INTO " + QuoteIdentifier(plan.log_table) + " (" + QuotedColumnsWithCommas(plan) +
         QuoteIdentifier(plan.op_col) + "," + QuoteIdentifier(plan.seq_col) + "," +
         kTimestampColumn + ") VALUES (" + values + ")";
}

}  // namespace kavo_nox
