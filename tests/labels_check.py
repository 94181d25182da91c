#!/usr/bin/env python3
"""Every registered test carries exactly one of the suite's labels, so `ctest -L unit` and the
other selections together run the whole suite. Usage: labels_check.py BUILD_DIR"""
import json
import subprocess
import sys

LABELS = {"unit", "end-to-end", "faults", "fuzz"}

listing = subprocess.run(["ctest", "--test-dir", sys.argv[1], "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
tests = json.loads(listing)["tests"]
wrong = []
for test in tests:
    labels = set()
    for prop in test.get("properties", []):
        if prop["name"] == "LABELS":
            labels.update(prop["value"])
    if len(labels & LABELS) != 1:
        wrong.append(f"  {test['name']}: {sorted(labels) or 'no label'}")
if not tests:
    sys.exit("labels_check: no tests registered (is the build there?)")
if wrong:
    print(f"labels_check: {len(wrong)} of {len(tests)} tests lack exactly one of "
          f"{sorted(LABELS)} (set it in the tests' CMakeLists.txt):", file=sys.stderr)
    print("\n".join(wrong), file=sys.stderr)
    sys.exit(1)
print(f"labels_check: all {len(tests)} tests labelled")
