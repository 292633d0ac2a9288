"""Print the Python requirements of the given groups of pyproject.toml, one per line.

"build" names the build-system requirements; any other name is an optional-dependency group.
The Makefile installs these into .venv so the development build and the tests need no second list.
"""

import sys
import tomllib

with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)

seen = []
for group in sys.argv[1:]:
    if group == "build":
        reqs = project["build-system"]["requires"]
    else:
        reqs = project["project"]["optional-dependencies"][group]
    for req in reqs:
        if req not in seen:
            seen.append(req)
print("\n".join(seen))
