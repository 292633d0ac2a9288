import re

import quotarch


def test_module_reports_its_version():
    assert re.fullmatch(r"\d+\.\d+\.\d+", quotarch.__version__)
