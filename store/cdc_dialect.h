// Change-capture dialects: the SQL that the ABAP side runs on the SAP database to keep a
// trigger-fed change log of a source table. Pure text generation; nothing here touches a
// database.
#pragma once

#include <memory>
#include <string>

#include "store/store.h"

namespace kavo_nox {

// One source platform. Objects are stateless and are deleted through this base.
class CdcDialect {
 public:
  virtual ~CdcDialect() = default;

  // Builds the complete capture plan for `request`. Throws std::runtime_error with the
  // system's message when the request cannot be planned on this platform.
  virtual CdcPlan Plan(const CdcPlanRequest& request) const = 0;

  // The dialect's platform name ("HANA", "ANYDB").
  virtual std::string Platform() const = 0;
};

// SAP HANA: a column table as the log, a sequence for its change numbers and one
// AFTER ... FOR EACH ROW trigger per logged event.
class HanaDialect final : public CdcDialect {
 public:
  // Fails with "CDC: empty source table" or "CDC: no key columns for " + source table.
  CdcPlan Plan(const CdcPlanRequest& request) const override;
  std::string Platform() const override;

  // Appends prefix + "_" + suffix to plan.trigger_names and its CREATE TRIGGER statement to
  // plan.provision_ddl. `plan` must already hold the log table, sequence and columns.
  static void AddTrigger(const std::string& prefix, CdcPlan& plan, const CdcPlanRequest& request,
                         const std::string& suffix, const std::string& event,
                         const std::string& row_word, const std::string& alias, char letter);

  // The CREATE TRIGGER statement for trigger `name` on the request's source table.
  static std::string BuildCreateTrigger(const CdcPlan& plan, const CdcPlanRequest& request,
                                        const std::string& name, const std::string& event,
                                        const std::string& row_word, const std::string& alias,
                                        char letter);

  // The trigger's body: one INSERT of the row `alias` into the log with operation `letter`.
  static std::string BuildTriggerBody(const CdcPlan& plan, const std::string& alias, char letter);
};

// Every platform other than HANA: known by name, refused when asked for a plan.
class AnyDbDialect final : public CdcDialect {
 public:
  // Always throws "CDC: platform 'ANYDB' is not supported in v1 (only HANA); see ADR-0004
  // roadmap".
  CdcPlan Plan(const CdcPlanRequest& request) const override;
  std::string Platform() const override;
};

// An empty platform or one equal to "HANA" after ASCII upper-casing gives HanaDialect;
// every other text gives AnyDbDialect. Never fails.
std::unique_ptr<CdcDialect> MakeCdcDialect(const std::string& platform);

// ASCII letters upper-cased, then every byte that is not an ASCII letter or digit replaced
// by '_' (one '_' per byte of a multi-byte character).
std::string SanitizeCdcIdentifier(const std::string& text);

}  // namespace kavo_nox
