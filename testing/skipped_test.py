#!/usr/bin/python3
"""scripts/skipped over a made-up run: the skips its log names, the entries its JUnit report
counts as skipped whole, and a report that is missing or unreadable said as such, with what
the log names still listed."""
import os
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.environ.get('VELLMAR_SOURCE_DIR', os.path.join(os.path.dirname(__file__), '..')), 'scripts', 'skipped')

LOG = '''Start testing: Dec 17 08:25 UTC
----------------------------------------------------------
1/2 Testing: lab_test
1/2 Test: lab_test
Command: "/build/tests/lab_test"
Output:
----------------------------------------------------------
[ RUN      ] Lab.Namespaces
../testing/lab_test.cpp:12: Skipped
no network namespaces here
[  SKIPPED ] Lab.Namespaces (0 ms)
<end of output>
Test time =   0.03 sec
----------------------------------------------------------
Test Passed.
"lab_test" end time: Dec 17 08:25 UTC
----------------------------------------------------------

2/2 Testing: quiet_test
2/2 Test: quiet_test
Command: "/build/tests/quiet_test"
Output:
----------------------------------------------------------
nothing to say
<end of output>
Test time =   0.02 sec
----------------------------------------------------------
Test Passed.
"quiet_test" end time: Dec 17 08:25 UTC
----------------------------------------------------------

End testing: Dec 17 08:25 UTC
'''

# As ctest writes it (--output-junit).
JUNIT = '''<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="2" failures="0" disabled="0" skipped="2" hostname="" time="0">
	<testcase name="lab_test" classname="lab_test" time="0.03" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>[  SKIPPED ] Lab.Namespaces (0 ms)</system-out>
	</testcase>
	<testcase name="quiet_test" classname="quiet_test" time="0.02" status="notrun">
		<skipped message="SKIP_RETURN_CODE=77"/>
		<system-out>nothing to say</system-out>
	</testcase>
</testsuite>
'''

LOGGED = 'lab_test: Lab.Namespaces: no network namespaces here'
WHOLE = 'quiet_test: the whole entry skipped; its output names no reason'


class Skipped(unittest.TestCase):
    def run_on(self, report):
        """The script's output over the made-up run, `report` the JUnit file's text (None: no
        file at that path, False: no path given)."""
        with tempfile.TemporaryDirectory() as build:
            os.makedirs(os.path.join(build, 'Testing', 'Temporary'))
            with open(os.path.join(build, 'Testing', 'Temporary', 'LastTest.log'), 'w', encoding='utf-8') as f:
                f.write(LOG)
            junit = os.path.join(build, 'Testing', 'junit.xml')
            if report:
                with open(junit, 'w', encoding='utf-8') as f:
                    f.write(report)
            args = [SCRIPT, build] + ([] if report is False else [junit])
            done = subprocess.run(args, capture_output=True, text=True, check=True)
            return done.stdout

    def test_each_skip_of_the_run_is_listed_from_its_log_and_its_report(self):
        out = self.run_on(JUNIT)
        self.assertIn('skipped tests: 2, each with its reason:', out)
        self.assertIn(LOGGED, out)
        self.assertIn(WHOLE, out)
        self.assertNotIn('JUnit', out)

    def test_a_report_missing_or_unreadable_is_said_and_the_log_still_listed(self):
        for what, report, said in [
            ('no report at its path', None, 'the JUnit report of the run could not be read (No such file or directory: '),
            ('a report cut short', JUNIT[:120], 'the JUnit report of the run could not be read ('),
            ('no report given', False, 'no JUnit report of the run was given'),
        ]:
            with self.subTest(what):
                out = self.run_on(report)
                self.assertIn(said, out)
                self.assertIn('an entry skipped whole whose output names no test is not among these', out)
                self.assertIn('skipped tests: 1, each with its reason:', out)
                self.assertIn(LOGGED, out)
                self.assertNotIn(WHOLE, out)


if __name__ == '__main__':
    unittest.main()
