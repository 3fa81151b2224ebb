#!/usr/bin/python3
"""Runs the Qt test program (qt_reader) on fresh fixtures and the hostile
inputs, with the plug-in folder of the build as the only QT_PLUGIN_PATH."""
import os
import shutil
import sys

import clients


def main():
    build, _ = clients.paths()
    program = os.environ.get("EPS_QT_READER", "")
    if not program or not os.path.exists(program):
        clients.skip("Qt 6 (qt6-base-dev) was not found when building: no Qt plug-in")
    work = clients.workdir("qt")
    try:
        clients.make_fixtures(work)
        hostile = os.path.join(work, "hostile.txt")
        with open(hostile, "w") as f:
            f.write("\n".join(clients.hostile_inputs(work)) + "\n")
        env = clients.client_env(QT_PLUGIN_PATH=os.path.join(build, "adapters", "qt"),
                                 QT_QPA_PLATFORM="offscreen")
        r = clients.run([program, os.path.join(work, "fixtures"), hostile], env=env)
        return r.returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
