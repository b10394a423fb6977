"""Change data capture in the soak: the actions of the plan (PROVISION, SEED, DISABLE, a plan
alone) and the applies of staged batches, each answer checked against the model of the thread's
CDC target and its registration. CdcCalls is a part of soak_worker.Worker and uses its calls
and checks."""

import datetime
import json

from soak_tables import (CDC_STAGING_COLUMNS, CDC_STAGING_DDL, CONVERSION, Change, cdc_names,
                         json_array, parse_rows, random_choice_weighted, random_price,
                         random_text, sap_day)

CDC_KEYS = 1500


class CdcCalls:
    """The change-capture operations of a Worker."""

    def plan(self, action, **imports):
        return self.call("Z_DUCKDB_CDC_PLAN", IV_TARGET=self.cdc.name, IV_ACTION=action, **imports)

    def check_plan(self, exports, what):
        """EV_PLAN of a successful call against the registration in the model."""
        cdc = self.cdc
        try:
            plan = json.loads(exports["EV_PLAN"])
        except ValueError:
            self.wrong(what, "a JSON plan", exports["EV_PLAN"])
            return
        log_table, seq_name = cdc_names(cdc.source)
        full = cdc.mode.upper() == "FULL_IUD"
        columns = '"ID" NVARCHAR(255),"NAME" NVARCHAR(255),"DAY" NVARCHAR(255),"AMOUNT" NVARCHAR(255),' \
            if full else '"ID" NVARCHAR(255),'
        expected = {"log_table": log_table, "seq_name": seq_name, "op_col": "_OP", "seq_col": "_SEQ",
                    "position": cdc.position, "key_cols": ["ID"]}
        self.check(list(plan) == ["log_table", "seq_name", "op_col", "seq_col", "position", "key_cols",
                                  "provision_ddl", "teardown_ddl", "read_sql", "read_from", "prune_sql"]
                   and {k: plan[k] for k in expected} == expected
                   and len(plan["provision_ddl"]) == len(plan["teardown_ddl"]) == (5 if full else 3)
                   and f'"{log_table}" ({columns}"_OP" NVARCHAR(1)' in plan["provision_ddl"][1]
                   and plan["read_sql"].endswith(f'"_SEQ" > {cdc.position} ORDER BY "_SEQ"')
                   and "%CONF%" in plan["prune_sql"], what, expected, exports["EV_PLAN"][:600])

    def op_cdc(self):
        cdc = self.cdc
        if cdc.status is None:
            return self.cdc_provision()
        if cdc.status == "PROVISIONED":
            return self.cdc_seed()
        random_choice_weighted(self.rng, self.cdc_steps)()

    def cdc_provision(self):
        cdc = self.cdc
        imports = {}
        if cdc.status is None or self.rng.random() < 0.5:
            imports = {"IV_SOURCE": cdc.source, "IV_KEYS": self.rng.choice(["ID", " ID ,"])}
        mode = self.rng.choice(["", "DELETE_ONLY", "full_iud", "FULL_IUD"])
        if mode:
            imports["IV_MODE"] = mode
        exports = self.plan(self.rng.choice(["", "provision", "PROVISION"]), **imports)
        if self.check_ok(exports, "CDC provision"):
            cdc.mode = mode or (cdc.mode if cdc.status is not None else "DELETE_ONLY")
            cdc.status, cdc.position = "PROVISIONED", 0
            self.check_plan(exports, "CDC provision")

    def cdc_seed(self):
        cdc = self.cdc
        exports = self.plan(self.rng.choice(["seed", "SEED"]))
        if cdc.status in ("PROVISIONED", "SEEDED"):
            if self.check_ok(exports, "CDC seed"):
                cdc.status = "SEEDED"
        else:
            self.check_refused(exports, "CDC seed of a target that is " + cdc.status,
                               [f"CDC: illegal transition {cdc.status} -> SEEDED for {cdc.name}"])
        self.check(exports["EV_PLAN"] == "", "CDC seed answers no plan", "", exports["EV_PLAN"])

    def cdc_replan(self):
        exports = self.plan(self.rng.choice(["PLAN", "status", "read"]))
        if self.check_ok(exports, "CDC plan"):
            self.check_plan(exports, "CDC plan")

    def cdc_disable(self):
        exports = self.plan("disable")
        if self.check_ok(exports, "CDC disable"):
            self.cdc.status = "DISABLED"
            self.check_plan(exports, "CDC disable")

    def cdc_batch(self, n):
        cdc = self.cdc
        changes = []
        present = list(cdc.rows)
        for _ in range(n):
            cdc.next_seq += self.rng.choice([1, 1, 1, 2, 17])
            key = self.rng.choice(present) if present and self.rng.random() < 0.6 else \
                self.rng.randint(1, CDC_KEYS)
            op = self.rng.choice(["i", "I", "u", "U", "d", "D"])
            amount = f"{random_price(self.rng) / 100:.2f}" if self.rng.random() < 0.9 else None
            name = random_text(self.rng) if self.rng.random() < 0.95 else None
            changes.append(Change(cdc.next_seq, op, key, name, sap_day(self.rng), amount))
        return changes

    def stage_changes(self, staging, changes):
        """Loads changes into the staging table as the ABAP side does, by an ingest."""
        as_document = changes and self.rng.random() < 0.5
        ddl = f"CREATE OR REPLACE TABLE {staging} {CDC_STAGING_DDL}"
        if as_document:
            texts = [[str(c[0]), c[1], str(c[2]), c[3], c[4], c[5]] for c in changes]
            exports = self.call("Z_DUCKDB_INGEST", IV_TARGET=staging, IV_DDL=ddl, IV_XDATA=self.document_payload(
                [c.upper() for c in CDC_STAGING_COLUMNS], texts))
            # A document carries no NULL: such values arrive as the empty text.
            changes = [Change(c[0], c[1], c[2], c[3] or "", c[4] or "", c[5] or "") for c in changes]
        else:
            exports = self.call("Z_DUCKDB_INGEST", IV_TARGET=staging, IV_DDL=ddl, IV_DATA=json_array(
                CDC_STAGING_COLUMNS, [[c[0], c[1], str(c[2]), c[3], c[4], c[5]] for c in changes]))
        ok = self.check_ok(exports, "CDC staging")
        ok = ok and self.check(exports["EV_ROWS_AFFECTED"] == str(len(changes)), "CDC staging rows",
                               len(changes), exports["EV_ROWS_AFFECTED"])
        return ok, changes

    def applied(self, changes):
        """The model's changes as the apply converts them: dates YYYYMMDD or NULL, amounts
        DECIMAL(10,2), an empty amount an error."""
        out = []
        for seq, op, key, name, day, amount in changes:
            try:
                iso = datetime.datetime.strptime(day, "%Y%m%d").date().isoformat() if day else None
            except ValueError:
                iso = None
            out.append(Change(seq, op, key, name, iso, amount))
        return out

    def cdc_apply(self, n=None, staging=None):
        cdc = self.cdc
        staging = staging or f"{cdc.name}_stage"
        changes = self.cdc_batch(self.rng.randint(1, 60) if n is None else n)
        ok, changes = self.stage_changes(staging, changes)
        if not ok:
            return
        changes = self.applied(changes)
        latest = {}
        for change in sorted(changes):
            latest[change[2]] = change
        failing = any(c[1].lower() in ("i", "u") and c[5] == "" for c in latest.values())
        exports = self.call("Z_DUCKDB_CDC_APPLY", IV_TARGET=cdc.name, IV_STAGING=staging,
                            IV_KEYS=self.rng.choice(["id", "ID", " id"]))
        if exports["EV_ERROR"] and self.stale_key(exports, cdc, list(latest)):
            return
        if failing:
            self.check_refused(exports, "CDC apply of an empty amount", CONVERSION)
            return
        ins, upd, dele, rows = cdc.apply(changes)
        if not self.check_ok(exports, f"CDC apply of {len(changes)} changes"):
            return
        position = max((c[0] for c in changes), default=cdc.position)
        expected = {"EV_INS": str(ins), "EV_UPD": str(upd), "EV_DEL": str(dele), "EV_PRUNE": str(position),
                    "EV_APPLIED": "X" if changes else "", "EV_ERROR": ""}
        self.check(exports == expected, "CDC apply", expected, exports)
        cdc.deleted.update(k for k in latest if k in cdc.rows)  # deleted, or deleted and inserted anew
        cdc.rows = rows
        if changes:
            cdc.position, cdc.status = position, "ACTIVE"

    def cdc_apply_empty(self):
        self.cdc_apply(n=0)

    def cdc_apply_failing(self):
        """A batch whose latest change of a key has an amount that does not convert: nothing of
        it is applied and the staging table stays."""
        cdc = self.cdc
        staging = f"{cdc.name}_stage"
        changes = self.cdc_batch(self.rng.randint(1, 10))
        cdc.next_seq += 1
        changes.append(Change(cdc.next_seq, "u", changes[0][2], "bad", None, "12,50 EUR"))
        ok, _ = self.stage_changes(staging, changes)
        if not ok:
            return
        exports = self.call("Z_DUCKDB_CDC_APPLY", IV_TARGET=cdc.name, IV_STAGING=staging, IV_KEYS="id")
        if not self.stale_key(exports, cdc, [c[2] for c in changes]):
            self.check_refused(exports, "CDC apply of an amount that does not convert", CONVERSION)
        left = self.query(f"SELECT count(*) AS n FROM {staging}")
        self.check(left["EV_ROWS"] == f'[{{"n":{len(changes)}}}]', "CDC staging kept after a failed apply",
                   len(changes), left)

    def cdc_apply_unknown_op(self):
        """A batch with a change whose operation is none of d, i and u: refused, naming that
        change's number; the position and the staging table stay."""
        cdc = self.cdc
        staging = f"{cdc.name}_stage"
        changes = self.cdc_batch(self.rng.randint(0, 8))
        cdc.next_seq += 1
        bad = Change(cdc.next_seq, self.rng.choice(["X", "", None]), self.rng.randint(1, CDC_KEYS), "x", None,
                     "1.00")
        changes.insert(self.rng.randint(0, len(changes)), bad)
        for later in changes[changes.index(bad) + 1:]:
            cdc.next_seq += 1
            changes[changes.index(later)] = Change(cdc.next_seq, *later[1:])
        ok, _ = self.stage_changes(staging, changes)
        if not ok:
            return
        exports = self.call("Z_DUCKDB_CDC_APPLY", IV_TARGET=cdc.name, IV_STAGING=staging, IV_KEYS="id")
        if not self.check_refused(exports, "CDC apply of an unknown operation", [str(bad[0])]):
            self.resync()
            return
        left = self.query(f"SELECT count(*) AS n FROM {staging}")
        self.check(left["EV_ROWS"] == f'[{{"n":{len(changes)}}}]', "CDC staging kept after a refused apply",
                   len(changes), left)

    def cdc_apply_elsewhere(self):
        """Applies that must fail before anything changes: no registration, no staging table."""
        if self.rng.random() < 0.5:
            exports = self.call("Z_DUCKDB_CDC_APPLY", IV_TARGET=f"{self.prefix}_unregistered",
                                IV_STAGING=f"{self.cdc.name}_stage", IV_KEYS="id")
            self.check_refused(exports, "CDC apply without registration",
                               [f"CDC: no registration for {self.prefix}_unregistered"])
        else:
            exports = self.call("Z_DUCKDB_CDC_APPLY", IV_TARGET=self.cdc.name,
                                IV_STAGING=f"{self.prefix}_nostage", IV_KEYS="id")
            self.check_refused(exports, "CDC apply without staging table", ["CDC: staging read failed"])

    def check_cdc(self):
        cdc = self.cdc
        exports = self.query(f"SELECT * FROM {cdc.name} ORDER BY id")
        if self.check_ok(exports, "CDC target query"):
            got = parse_rows(exports["EV_ROWS"])
            expected = cdc.query_rows()
            if got != expected:
                self.report_difference(f"CDC target {cdc.name}", expected, got)
                cdc.rows = {r["id"]: (r["name"], r["day"], r["amount"]) for r in got}
        if cdc.status is not None:
            exports = self.query(f"SELECT status, position FROM _kavo_nox_cdc WHERE target = '{cdc.name}'")
            expected = [{"status": cdc.status, "position": cdc.position}]
            if self.check_ok(exports, "CDC registration") and not self.check(
                    parse_rows(exports["EV_ROWS"]) == expected, "CDC registration", expected, exports["EV_ROWS"]):
                self.resync()
