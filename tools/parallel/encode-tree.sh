#!/usr/bin/env bash
# Encodes every sound file under SOURCE into a mirror of its folders under
# TARGET with GNU parallel: one input per job, on this machine or on many
# (--sshlogin), resumable from the job log.
#
#   encode-tree.sh [options] SOURCE TARGET [-- TUVO-OPTIONS...]
#
#   -j N            jobs per host (default: one per core of each host)
#   -S LOGINS       hosts as GNU parallel's --sshlogin takes them, for example
#                   "16/alice@host1,8/host2,:" (":" is this machine). SOURCE,
#                   TARGET, tuvo and this script must have the same paths on
#                   every host (a shared file system).
#   --joblog FILE   job log (default: TARGET/.tuvo-joblog)
#   --resume        skip the inputs the job log shows as done (ok or failed)
#   --resume-failed as --resume, but run the failed ones again
#   --tuvo PATH     the encoder (default: tuvo from PATH)
#   --decode        decode MPEG files to WAV instead (inputs *.mp3, *.mp2, *.mp1)
#
# Each output is written under a temporary name and renamed when the encode
# succeeded, so an interrupted or failed job never leaves a file that looks
# finished. A line per file ("ok  a/b.mp3", "error  a/c.wav  (exit status 1)")
# is printed as jobs end; the summary lists every failure with its exit
# status. Exit status: 0 when every file succeeded, 1 otherwise.
set -euo pipefail

usage() {
    sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0" >&2
    exit 2
}

# --- One job: encode-tree.sh --job TUVO DECODE SOURCE TARGET INPUT [OPTIONS...]
if [ "${1:-}" = "--job" ]; then
    tuvo=$2 decode=$3 source=$4 target=$5 input=$6
    shift 6
    rel=${input#"$source"/}
    ext=mp3
    [ "$decode" = 1 ] && ext=wav
    output=$target/${rel%.*}.$ext
    mkdir -p "$(dirname "$output")"
    part=$(dirname "$output")/.$(basename "$output").part
    extra=()
    [ "$decode" = 1 ] && extra=(--decode)
    # The program's own lines are shown only when the file fails (the
    # reason, without the progress display).
    status=0
    messages=$("$tuvo" "${extra[@]}" "$@" "$input" "$part" 2>&1 >/dev/null) || status=$?
    if [ "$status" = 0 ] && mv -f "$part" "$output"; then
        echo "ok  ${output#"$target"/}"
        exit 0
    fi
    rm -f "$part"
    printf '%s\n' "$messages" | tr '\r' '\n' | grep -v '^ *$' | tail -n 3 >&2
    echo "error  $rel  (exit status $status)" >&2
    exit "$((status == 0 ? 1 : status))"
fi

jobs= logins= joblog= resume= tuvo=tuvo decode=0
while [ $# -gt 0 ]; do
    case $1 in
        -j) jobs=$2; shift 2 ;;
        -S) logins=$2; shift 2 ;;
        --joblog) joblog=$2; shift 2 ;;
        --resume) resume=--resume; shift ;;
        --resume-failed) resume=--resume-failed; shift ;;
        --tuvo) tuvo=$2; shift 2 ;;
        --decode) decode=1; shift ;;
        -h|--help) usage ;;
        --) break ;;
        -*) echo "encode-tree.sh: unknown option $1" >&2; usage ;;
        *) break ;;
    esac
done
[ $# -ge 2 ] || usage
source_dir=$(cd "$1" && pwd)
mkdir -p "$2"
target_dir=$(cd "$2" && pwd)
shift 2
[ "${1:-}" = "--" ] && shift
command -v parallel >/dev/null || { echo "encode-tree.sh: GNU parallel is not installed" >&2; exit 2; }
case $tuvo in
    */*) tuvo=$(cd "$(dirname "$tuvo")" && pwd)/$(basename "$tuvo") ;;
esac
[ -n "$joblog" ] || joblog=$target_dir/.tuvo-joblog
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

if [ "$decode" = 1 ]; then
    patterns=(-iname '*.mp3' -o -iname '*.mp2' -o -iname '*.mp1')
else
    patterns=(-iname '*.wav' -o -iname '*.aif' -o -iname '*.aiff' -o -iname '*.aifc' -o -iname '*.raw' -o -iname '*.flac')
fi

args=(--will-cite --quote --joblog "$joblog" $resume)
[ -n "$jobs" ] && args+=(-j "$jobs")
[ -n "$logins" ] && args+=(--sshlogin "$logins")

# The same order every time: --resume finds its place in the log by the
# job's number, and the summary maps numbers back to names.
list=$(mktemp)
trap 'rm -f "$list"' EXIT
find "$source_dir" -type f \( "${patterns[@]}" \) -print0 | LC_ALL=C sort -z >"$list"
parallel -0 -a "$list" "${args[@]}" "$self" --job "$tuvo" "$decode" "$source_dir" "$target_dir" {} "$@" || true

# The last entry of each job in the log counts (a resumed run adds entries).
tr '\0' '\n' <"$list" | awk -F'\t' -v joblog="$joblog" -v src="$source_dir/" '
    BEGIN {
        while ((getline line < joblog) > 0) {
            split(line, f, "\t")
            if (f[1] ~ /^[0-9]+$/) { status[f[1]] = f[7]; signal[f[1]] = f[8] }
        }
    }
    {
        ++count
        if (!(count in status)) ++not_run
        else if (status[count] != 0 || signal[count] != 0) {
            ++failed
            list = list sprintf("  %s  (exit status %s%s)\n", substr($0, length(src) + 1), status[count],
                                signal[count] != 0 ? ", signal " signal[count] : "")
        }
    }
    END {
        printf "%d files, %d failed, %d not run\n%s", count, failed + 0, not_run + 0, list
        exit failed + not_run > 0
    }'
