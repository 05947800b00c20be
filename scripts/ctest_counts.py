#!/usr/bin/python3
"""What a ctest run counted for the tests whose names begin with PREFIX, from
its JUnit report (ctest --output-junit): "PASSED FAILED SKIPPED". Skipped are
the tests that skipped themselves or are disabled; one that did not run for
another reason (a fixture that failed, a program not found) failed. --show
first prints each such test's output.

  ctest_counts.py REPORT PREFIX [--show]
"""
import sys
import xml.etree.ElementTree as ElementTree

SKIPPED_ITSELF = ("SKIP_REGULAR_EXPRESSION", "SKIP_RETURN_CODE")  # how ctest says why a test did not run


def main():
    report, prefix = sys.argv[1:3]
    show = sys.argv[3:] == ["--show"]
    passed = failed = skipped = 0
    for case in ElementTree.parse(report).getroot().iter("testcase"):
        if not case.get("name", "").startswith(prefix):
            continue
        if show:
            print(case.findtext("system-out", "").rstrip())
        reason = case.find("skipped")
        if case.get("status") == "run":
            passed += 1
        elif case.get("status") == "disabled" or (
                reason is not None and reason.get("message", "").startswith(SKIPPED_ITSELF)):
            skipped += 1
        else:
            failed += 1
    print(passed, failed, skipped)


if __name__ == "__main__":
    main()
