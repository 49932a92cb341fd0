"""What the benchmarks share: timing, ratios, targets, tables, and their reports' command line, header and template."""

import argparse
import os
import platform
import shlex
import string
import subprocess
import sys
import time
from dataclasses import dataclass
from importlib import metadata
from pathlib import Path

HERE = Path(__file__).parent
MEGAPIXEL = 1_000_000
# How the header names the packages it reports the version of.
PACKAGES = {"NumPy": "numpy", "SciPy": "scipy", "scikit-image": "scikit-image", "zub_srm": "zub_srm"}


def progress(message):
    print(message, file=sys.stderr, flush=True)


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def ratio(numerator, denominator):
    """numerator / denominator, None when either is missing or the denominator is not positive."""
    if numerator is None or denominator is None or denominator <= 0:
        return None
    return numerator / denominator


@dataclass(frozen=True)
class Target:
    description: str
    goal: float
    at_least: bool  # True: a value ≥ goal passes; False: a value ≤ goal passes

    @property
    def goal_text(self):
        return f"{'≥' if self.at_least else '≤'} {self.goal:g}"

    def mark(self, value):
        if value is None:
            return "n/a"
        passed = value >= self.goal if self.at_least else value <= self.goal
        return "pass" if passed else "**miss**"


def table(header, rows, align):
    """A Markdown table; `align` holds an "l" or an "r" per column."""
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---:" if side == "r" else "---" for side in align) + "|"]
    return "\n".join(lines + ["| " + " | ".join(row) + " |" for row in rows])


# ---- the command line and the report ----


def argument_parser(doc, quick_help, plot_name=None):
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help=quick_help)
    parser.add_argument("--output", type=Path, help="also write the report to this file")
    if plot_name:
        parser.add_argument("--plot", type=Path, help=f"where to write the plot (default: {plot_name} beside --output)")
    return parser


def plot_path(args, plot_name):
    return args.plot or (args.output.parent / plot_name if args.output else None)


def image_link(text, path, output):
    """Markdown showing the image at `path` in a report written to `output`."""
    return f"![{text}]({os.path.relpath(path, output.parent) if output else path})"


def fill_template(name, **parts):
    """templates/`name` with its $placeholders replaced by `parts`."""
    return string.Template((HERE / "templates" / name).read_text()).substitute(parts)


def publish(report, output):
    print(report)
    if output:
        output.write_text(report)


class Run:
    """When, where and with what a benchmark ran, for its report's header."""

    def __init__(self, script, argv):
        # The script's path from the tree's root, as the reports' commands are run.
        script = Path(script).resolve()
        studies = HERE.parent
        shown = script.relative_to(studies).as_posix() if script.is_relative_to(studies) else script.name
        self.command = shlex.join(["python", f"benchmarks/{shown}", *argv])
        self.started = time.strftime("%Y-%m-%d %H:%M")
        self.start = time.perf_counter()
        self.load_at_start = os.getloadavg()[0]
        self.revision = git_revision()

    def header(self, title, details):
        """The report's first lines; `details` ends the line on the run."""
        minutes = (time.perf_counter() - self.start) / 60
        versions = ", ".join(f"{name} {version(package)}" for name, package in PACKAGES.items())
        return "\n".join(
            [
                f"# {title}",
                "",
                f"Command: `{self.command}`",
                "",
                (
                    f"- Machine: {cpu_model()}, {os.cpu_count()} logical cores ({len(os.sched_getaffinity(0))} usable "
                    f"by this process); load average over a minute {self.load_at_start:.2f} at the start, "
                    f"{os.getloadavg()[0]:.2f} at the end"
                ),
                f"- Python {platform.python_version()}, {versions} ({zub_srm_build()}), source tree {self.revision}",
                f"- Run: started {self.started}, took {minutes:.1f} minutes; {details}",
            ]
        )


def cpu_model():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def version(package):
    try:
        return metadata.version(package)
    except metadata.PackageNotFoundError:
        return "not installed"


def zub_srm_build():
    """Which build of zub_srm runs: its file, size and modification time."""
    import zub_srm

    info = os.stat(zub_srm.__file__)
    modified = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(info.st_mtime))
    return f"{os.path.basename(zub_srm.__file__)}, {info.st_size} bytes, modified {modified}"


def git_revision():
    try:
        done = subprocess.run(
            ["git", "describe", "--always", "--dirty"], cwd=HERE, capture_output=True, text=True, check=True
        )
        return done.stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
