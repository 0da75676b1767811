#!/usr/bin/env python3
"""The Grafana dashboards of monitoring/dashboards/ have what Grafana's import needs
(Grafana is not packaged where the suite runs): an uid, a title, a schema version,
panels laid out on its 24 columns, each querying Prometheus through the dashboard's
data source variable. Their expressions use only metrics merloxd serves (the table
in docs/merloxd.md), the recording rules of monitoring/rules.yaml and the variables
the dashboard defines; the machine dashboard's each keep to the chosen machine, and
a table names only the queries it has. alerting_test.py evaluates every expression
against a live Prometheus.

Usage: dashboards_test.py
"""
import glob
import json
import os
import re
import unittest
from typing import Any, Dict, Iterator, List, Set, Tuple

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
DASHBOARDS = os.path.join(ROOT, "monitoring", "dashboards")
DATASOURCE = {"type": "prometheus", "uid": "${datasource}"}
# Grafana's own variables; the dashboards' are in their templating list.
GRAFANA_VARIABLES = {"__rate_interval", "__interval", "__range"}
PANEL_TYPES = {"stat", "timeseries", "table", "state-timeline", "bargauge", "gauge", "text"}
# What Prometheus has besides merloxd's metrics and the recording rules.
PROMETHEUS_SERIES = {"up", "ALERTS"}
# A metric in an expression: a name not followed by "(" (a function) and not a keyword.
NAME = re.compile(r"(?<![\w:$])([A-Za-z_:][\w:]*)\b(?!\s*\()")
KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "and", "or",
            "unless", "offset", "bool"}


def load(name: str) -> Dict[str, Any]:
    with open(os.path.join(DASHBOARDS, name), encoding="utf-8") as file:
        board: Dict[str, Any] = json.load(file)
    return board


def dashboards() -> Iterator[Tuple[str, Dict[str, Any]]]:
    for path in sorted(glob.glob(os.path.join(DASHBOARDS, "*.json"))):
        yield os.path.basename(path), load(os.path.basename(path))


def expressions(board: Dict[str, Any]) -> Iterator[Tuple[str, str]]:
    """(panel title, expression) for every query of the dashboard."""
    for panel in board["panels"]:
        for target in panel["targets"]:
            yield panel["title"], target["expr"]


def metrics(expression: str) -> List[str]:
    """The series names the expression selects (label names and values, durations,
    functions and keywords left out)."""
    bare = re.sub(r'"[^"]*"', '""', expression)  # label values
    bare = re.sub(r"\{[^}]*\}", "", bare)  # label matchers
    bare = re.sub(r"\[[^\]]*\]", "", bare)  # ranges
    bare = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", "", bare)
    return [name for name in NAME.findall(bare) if name not in KEYWORDS]


def served_metrics() -> Set[str]:
    """The metrics docs/merloxd.md's table says merloxd serves."""
    with open(os.path.join(ROOT, "docs", "merloxd.md"), encoding="utf-8") as docs:
        return set(re.findall(r"^\| `(merlox\w+)` \|", docs.read(), re.M))


def recorded_series() -> Set[str]:
    with open(os.path.join(ROOT, "monitoring", "rules.yaml"), encoding="utf-8") as rules:
        return set(re.findall(r"^\s*- record:\s*(\S+)", rules.read(), re.M))


class DashboardsTest(unittest.TestCase):
    def test_each_is_a_dashboard_grafana_imports_with_a_prometheus_data_source_variable(
            self) -> None:
        boards = dict(dashboards())
        self.assertEqual(sorted(boards), ["merloxd-fleet.json", "merloxd-machine.json"])
        uids = [board["uid"] for board in boards.values()]
        self.assertEqual(len(set(uids)), len(uids), "an uid each")
        for name, board in boards.items():
            with self.subTest(name):
                self.assertRegex(board["uid"], r"^[A-Za-z0-9_-]{1,40}$")
                self.assertEqual(board["uid"] + ".json", name)
                self.assertTrue(board["title"])
                # 36 and later: data sources are referenced by uid, as here.
                self.assertIsInstance(board["schemaVersion"], int)
                self.assertGreaterEqual(board["schemaVersion"], 36)
                self.assertNotIn("id", board, "an id is the exporting Grafana's own")
                variables = {v["name"]: v for v in board["templating"]["list"]}
                source = variables["datasource"]
                self.assertEqual((source["type"], source["query"]), ("datasource", "prometheus"))
                for variable in variables.values():
                    if variable["type"] == "query":
                        self.assertEqual(variable["datasource"], DATASOURCE, variable["name"])
                used = {name for _, expression in expressions(board)
                        for name in re.findall(r"\$\{?(\w+)", expression)}
                self.assertLessEqual(used, set(variables) | GRAFANA_VARIABLES,
                                     "variables the dashboard does not define")

    def test_panels_are_laid_out_and_query_prometheus_through_the_variable(self) -> None:
        for name, board in dashboards():
            panels = board["panels"]
            self.assertTrue(panels, name)
            self.assertEqual(len({panel["id"] for panel in panels}), len(panels),
                             name + ": an id each")
            cells: Dict[Tuple[int, int], str] = {}
            for panel in panels:
                with self.subTest(dashboard=name, panel=panel.get("title")):
                    self.assertIn(panel["type"], PANEL_TYPES)
                    self.assertTrue(panel["title"])
                    self.assertTrue(panel.get("description"), "what it shows, for its (i)")
                    grid = panel["gridPos"]
                    self.assertTrue(grid["w"] > 0 and grid["h"] > 0 and grid["x"] >= 0 and
                                    grid["y"] >= 0 and grid["x"] + grid["w"] <= 24, grid)
                    for x in range(grid["x"], grid["x"] + grid["w"]):
                        for y in range(grid["y"], grid["y"] + grid["h"]):
                            self.assertNotIn((x, y), cells, "overlaps " + cells.get((x, y), ""))
                            cells[(x, y)] = panel["title"]
                    self.assertEqual(panel["datasource"], DATASOURCE)
                    targets = panel["targets"]
                    self.assertTrue(targets)
                    refs = [target["refId"] for target in targets]
                    self.assertEqual(len(set(refs)), len(refs), "a refId each")
                    for target in targets:
                        self.assertEqual(target["datasource"], DATASOURCE)
                        self.assertTrue(target["expr"].strip())
                        if panel["type"] == "table":  # one row a series, as it is now
                            self.assertEqual((target.get("format"), target.get("instant")),
                                             ("table", True))

    def test_a_table_names_and_formats_only_the_columns_its_queries_give(self) -> None:
        # Grafana names the value of query X "Value #X" once a table has several: a
        # column renamed or formatted for a query that is not there stays unnamed.
        for name, board in dashboards():
            for panel in board["panels"]:
                if panel["type"] != "table":
                    continue
                with self.subTest(dashboard=name, panel=panel["title"]):
                    refs = {target["refId"] for target in panel["targets"]}
                    columns = {"Value #" + ref for ref in refs} if len(refs) > 1 else {"Value"}
                    named = set()
                    for transformation in panel.get("transformations", []):
                        options = transformation["options"]
                        for key in ("renameByName", "excludeByName"):
                            named |= set(options.get(key, {}))
                    named |= {override["matcher"]["options"]
                              for override in panel["fieldConfig"]["overrides"]}
                    values = {column for column in named if column.startswith("Value")}
                    self.assertLessEqual(values, columns)
                    self.assertEqual(columns - values, set(), "a value column left unnamed")

    def test_expressions_use_what_merloxd_serves_and_the_recording_rules(self) -> None:
        known = served_metrics() | recorded_series() | PROMETHEUS_SERIES
        self.assertIn("merlox_guard_feeding", known)
        self.assertIn("merlox:machines_armed:count", known)
        for name, board in dashboards():
            for title, expression in expressions(board):
                with self.subTest(dashboard=name, panel=title, expr=expression):
                    used = metrics(expression)
                    self.assertTrue(used)
                    self.assertEqual(set(used) - known, set(), "unknown series")

    def test_the_machine_dashboard_keeps_to_the_chosen_machine(self) -> None:
        board = load("merloxd-machine.json")
        variables = {v["name"]: v for v in board["templating"]["list"]}
        instance = variables["instance"]
        self.assertEqual(instance["type"], "query")
        self.assertEqual(instance["query"], 'label_values(up{job="merloxd"}, instance)')
        self.assertFalse(instance.get("multi") or instance.get("includeAll"), "one machine")
        for title, expression in expressions(board):
            with self.subTest(panel=title, expr=expression):
                selectors = re.findall(r"(?<![\w:])([A-Za-z_][\w:]*)(?![\w:])\s*(\{[^}]*\})?",
                                       re.sub(r"\[[^\]]*\]", "", expression))
                chosen = [(metric, labels) for metric, labels in selectors
                          if metric in metrics(expression)]
                self.assertTrue(chosen)
                for metric, labels in chosen:
                    self.assertIn('instance="$instance"', labels, metric)

    def test_the_metric_names_of_an_expression_are_found(self) -> None:
        # The helper the two tests above rely on, on the kinds of expression used.
        cases = [
            ('up{job="merloxd", instance="$instance"}', ["up"]),
            ("sum by (instance) (1 - merlox_guard_check_healthy - merlox_guard_check_unknown)",
             ["merlox_guard_check_healthy", "merlox_guard_check_unknown"]),
            ('increase(merlox_guard_check_failures_total{instance="$instance"}[$__rate_interval])',
             ["merlox_guard_check_failures_total"]),
            ('count by (alertname) (ALERTS{alertstate="firing", alertname=~"Merlox.*"})',
             ["ALERTS"]),
            ("merlox:machines_armed:count", ["merlox:machines_armed:count"]),
            ("a - on(instance) group_left b offset 5m", ["a", "b"]),
        ]
        for expression, expected in cases:
            with self.subTest(expression):
                self.assertEqual(metrics(expression), expected)


if __name__ == "__main__":
    unittest.main(argv=[__file__, "-v"])
