#!/usr/bin/env python3
"""The alerts of monitoring/alerts.yaml against their documentation: each has a
severity, a summary naming the machine, and a runbook_url that is the anchor of its
own section in monitoring/runbooks.md (the section's heading is the alert's name)
at the address the Prometheus server's external label merlox_runbooks gives; the
runbooks and docs/merloxd.md's table of alerts name exactly the alerts there are.

Usage: runbooks_test.py
"""
import os
import re
import sys
import unittest
from typing import Dict, List

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def read(*path: str) -> str:
    with open(os.path.join(ROOT, *path), encoding="utf-8") as file:
        return file.read()


def alerts() -> Dict[str, str]:
    """Each alert's name and its rule's text, up to the next rule."""
    text = read("monitoring", "alerts.yaml")
    starts = [(match.start(), match.group(1))
              for match in re.finditer(r"^      - alert: (\S+)$", text, re.M)]
    ends = [start for start, _ in starts[1:]] + [len(text)]
    return {name: text[start:end] for (start, name), end in zip(starts, ends)}


def field(rule: str, name: str) -> List[str]:
    return re.findall(r"^ +%s: (.+)$" % name, rule, re.M)


class RunbooksTest(unittest.TestCase):
    def test_each_alert_links_its_own_runbook_and_names_the_machine(self) -> None:
        rules = alerts()
        self.assertGreater(len(rules), 10, rules.keys())
        for name, rule in rules.items():
            with self.subTest(alert=name):
                self.assertEqual(field(rule, "runbook_url"),
                                 ["'{{ $externalLabels.merlox_runbooks }}#%s'" % name.lower()])
                self.assertEqual(len(field(rule, "severity")), 1)
                self.assertIn(field(rule, "severity")[0], ("critical", "warning", "info"))
                self.assertEqual(len(field(rule, "description")), 1)
                summary = rule[rule.index("summary:"):rule.index("description:")]
                # The fleet's alert is about no one machine.
                if name != "MerloxFleetResets":
                    self.assertIn("$labels.instance", summary)

    def test_the_runbooks_and_the_table_of_alerts_name_exactly_the_alerts(self) -> None:
        names = set(alerts())
        runbooks = read("monitoring", "runbooks.md")
        self.assertEqual(set(re.findall(r"^## (\S+)$", runbooks, re.M)), names)
        for name in names:
            with self.subTest(alert=name):
                section = runbooks.split("## " + name + "\n", 1)[1].split("\n## ", 1)[0]
                for part in ("**Means.**", "**Look first.**", "**Do.**"):
                    self.assertIn(part, section)
        table = read("docs", "merloxd.md").split("### Alert rules", 1)[1].split("\n### ", 1)[0]
        self.assertEqual(set(re.findall(r"^\| `(Merlox\w+)` \|", table, re.M)), names)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
