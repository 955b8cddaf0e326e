#!/usr/bin/env python3
"""Checks the generated manual page and bash completion against the program:
the page renders without a warning, and every option --longhelp lists has an
entry with a description in the page and is offered by the completion."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


def longhelp_options(tuvo):
    text = subprocess.run([tuvo, "--longhelp"], capture_output=True, text=True, check=True).stdout
    # The option words start a line at column 4; continuation lines are indented further.
    return sorted(set(re.findall(r"^ {4}(-{1,2}[A-Za-z?][A-Za-z0-9-]*)", text, re.M)))


def lint_messages(mandoc, man):
    if not shutil.which(mandoc):
        return "mandoc is not installed (Debian: apt-get install mandoc)"
    r = subprocess.run([mandoc, "-T", "lint", "-W", "style", man], capture_output=True, text=True)
    messages = (r.stdout + r.stderr).strip()
    groff = shutil.which("groff")
    if groff:
        g = subprocess.run([groff, "-mdoc", "-ww", "-z", man], capture_output=True, text=True)
        messages += g.stdout + g.stderr
    return messages.strip()


def man_entry(option):
    """The mdoc spelling of an option on an .It line."""
    return "Fl " + option[1:].replace("-", "\\-")


def missing_from_man(page, options):
    lines = page.splitlines()
    missing = []
    for option in options:
        pattern = re.compile(r"^\.It (.* )?" + re.escape(man_entry(option)) + r"( |$)")
        found = [i for i, line in enumerate(lines) if pattern.match(line)]
        # An entry with at least one line of description after it.
        if not found or found[0] + 1 >= len(lines) or lines[found[0] + 1].startswith("."):
            missing.append(option)
    return missing


def completion_replies(completion, words_list):
    """COMPREPLY for each command line (the last word being completed)."""
    script = ["source " + shlex_quote(os.path.abspath(completion))]
    for words in words_list:
        script.append("COMP_WORDS=(" + " ".join(shlex_quote(w) for w in words) + ")")
        script.append("COMP_CWORD=%d" % (len(words) - 1))
        script.append('_tuvo; printf "%s|" "${COMPREPLY[@]}"; echo')
    with tempfile.TemporaryDirectory() as work:
        os.mkdir(os.path.join(work, "folder"))
        open(os.path.join(work, "song.wav"), "w").close()
        open(os.path.join(work, "my song.wav"), "w").close()
        r = subprocess.run(["bash", "-c", "\n".join(script)], capture_output=True, text=True, cwd=work)
    if r.returncode != 0 or r.stderr:
        sys.exit("completion script failed: " + r.stderr[:2000])
    # One line per command line, the replies separated by "|".
    return [sorted(x for x in line.split("|") if x) for line in r.stdout.split("\n")[: len(words_list)]]


def shlex_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tuvo", required=True)
    ap.add_argument("--mandoc", required=True)
    ap.add_argument("--man", required=True)
    ap.add_argument("--completion", required=True)
    a = ap.parse_args()

    failures = []
    options = longhelp_options(a.tuvo)
    if len(options) < 90:
        failures.append("only %d options found in --longhelp" % len(options))

    messages = lint_messages(a.mandoc, a.man)
    if messages:
        failures.append("the manual page does not render cleanly:\n" + messages)
    page = open(a.man).read()
    for option in missing_from_man(page, options):
        failures.append("no manual entry for " + option)
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES"):
        if not re.search(r"^\.Sh " + section + "$", page, re.M):
            failures.append("no section " + section)

    # Each option is offered from its name less the last character.
    replies = completion_replies(a.completion, [["tuvo", o[:-1]] for o in options])
    for option, reply in zip(options, replies):
        if option not in reply:
            failures.append("the completion does not offer %s (offered: %s)" % (option, reply))
    # Arguments: fixed values, folders, files, nothing for free text; only files after --batch --.
    cases = [
        (["tuvo", "-m", ""], ["j", "s", "f", "d", "m"]),
        (["tuvo", "--PRESET", "st"], ["standard"]),
        (["tuvo", "--out-dir", ""], ["folder"]),
        (["tuvo", "--ti", "s"], ["song.wav"]),
        (["tuvo", "--TI", "my"], ["my song.wav"]),
        (["tuvo", "--tt", ""], []),
        (["tuvo", "--tt", "-"], []),
        (["tuvo", "-b", ""], []),
        (["tuvo", "--batch", "a.wav", "so"], ["song.wav"]),
        (["tuvo", "--batch", "a.wav", "--ou"], ["--out-dir"]),
        (["tuvo", "--batch", "a.wav", "-"], ["--out-dir", "--overwrite", "--jobs"]),
        (["tuvo", "--batch", "a.wav", "--jobs", ""], []),
        (["tuvo", "--batch", "--", "--"], []),
        (["tuvo", "--batch", "--", "a.wav", "so"], ["song.wav"]),
        (["tuvo", "-V2", "so"], ["song.wav"]),
        (["tuvo", "-V2", ""], ["folder", "my song.wav", "song.wav"]),
    ]
    for (words, expected), reply in zip(cases, completion_replies(a.completion, [c[0] for c in cases])):
        if reply != sorted(expected):
            failures.append("completing '%s' gave %s, not %s" % (" ".join(words), reply, sorted(expected)))

    for f in failures:
        print(f)
    print("%d options of --longhelp checked, %d failures" % (len(options), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
