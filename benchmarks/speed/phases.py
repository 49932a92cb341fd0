"""The phase split of one call: `phase_split.cpp` built over this tree's headers and run on the
uint8 camera content, for the speed benchmark's report.

The program times each step of zub_srm.segment() (tables, reset, pair order, merge walk, labels)
one by one in one process; `split_phases` builds it with the C++ compiler in $CXX (g++ by default)
and returns its medians, or the reason it could not.
"""

import os
import shlex
import subprocess
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
from cases import same_content

HERE = Path(__file__).resolve().parent
SOURCE_TREE = HERE.parents[1] / "src"
#: As the program's own comment builds it, with the build's floating-point rules.
COMPILE_FLAGS = ("-std=c++17", "-O3", "-DNDEBUG", "-ffp-contract=off", "-DLABELS_IN_PLACE")
SUM_LINE = "sum of medians"
TIMEOUT_SECONDS = 600


@dataclass
class PhaseSplit:
    """ns per pixel of each phase, per 2-D side; `problem` says why there are none."""

    sides: tuple = ()
    phases: dict = field(default_factory=dict)  # phase -> {side: ns per pixel}
    command: str = ""
    problem: str = ""


def build_program(folder):
    """The built program's path, or raises RuntimeError with the compiler's first error line."""
    compiler = os.environ.get("CXX", "g++")
    program = Path(folder) / "phase_split"
    command = [compiler, *COMPILE_FLAGS, "-I", str(SOURCE_TREE), str(HERE / "phase_split.cpp"), "-o", str(program)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT_SECONDS, check=False)
    except (OSError, subprocess.TimeoutExpired) as problem:
        raise RuntimeError(f"{compiler} could not build phase_split.cpp: {problem}") from None
    if done.returncode != 0:
        first = next((line for line in done.stderr.splitlines() if "error" in line), "no message")
        raise RuntimeError(f"phase_split.cpp did not build: {first}")
    return program, compiler


def parse_medians(output):
    """{phase: ns per pixel} from the program's lines "<phase>   <value> ns/px"."""
    medians = {}
    for line in output.splitlines():
        if line.endswith(" ns/px"):
            name, value = line[: -len(" ns/px")].rsplit(maxsplit=1)
            medians[name.strip()] = float(value)
    return medians


def split_phases(sides, calls):
    """The program's medians over `calls` calls on the uint8 content of each side × side."""
    split = PhaseSplit(sides=tuple(sides))
    with tempfile.TemporaryDirectory(prefix="zub_srm_phases_") as folder:
        try:
            program, compiler = build_program(folder)
        except RuntimeError as problem:
            split.problem = str(problem)
            return split
        shown = [Path(compiler).name, *COMPILE_FLAGS, "-I", "src", "benchmarks/speed/phase_split.cpp"]
        split.command = shlex.join(shown)
        for side in sides:
            image = Path(folder) / f"camera{side}.raw"
            same_content((side, side), np.uint8).tofile(image)
            done = subprocess.run(
                [str(program), str(image), str(side), str(side), str(calls)],
                capture_output=True,
                text=True,
                timeout=TIMEOUT_SECONDS,
                check=False,
            )
            if done.returncode != 0:
                last = (done.stderr.strip().splitlines() or ["no output"])[-1]
                split.problem = f"phase_split failed on {side}²: {last}"
                return split
            for phase, value in parse_medians(done.stdout).items():
                split.phases.setdefault(phase, {})[side] = value
    return split
