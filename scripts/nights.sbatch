#!/usr/bin/env bash
#SBATCH --job-name=meteornights
#SBATCH --cpus-per-task=1
#SBATCH --output=meteornights-%A_%a.out
# A Slurm job array over a list of nights (work directories, one per line): array task i runs
# the meteor detector on line NIGHTS_OFFSET + i of the list, with the task's processors
# (--cpus-per-task) as the detector's workers, and ends with the detector's exit status.
#
# usage: sbatch --array=1-N[%M] [--cpus-per-task=C] nights.sbatch [<width> <height>] <list> [threshold]
#   Without a width and a height the detector takes each recording's frame size from its header
#   (meteordetect <night>); with them it runs in the classic form (meteordetect <width> <height>
#   <night>). %M runs at most M tasks at once (a throttle for a shared disk); the tasks run in the
#   submitting directory, where relative nights of the list start.
#   NIGHTS_OFFSET (default 0) reaches past the largest array index the cluster allows
#   (MaxArraySize, often 1001): lines 1001-2000 are --array=1-1000 with
#   --export=ALL,NIGHTS_OFFSET=1000.
#   METEORDETECT names the detector (default: meteordetect on the PATH).
#
# Each night's console goes into <night>/meteordetect.log; the task's own output names the night
# and its end. Exit status: the detector's (0 done, 1 failed), 2 when the line names no
# directory with recordings or lies past the end of the list.
set -uo pipefail

width= height=
if (($# >= 3)) && [[ $1 =~ ^[0-9]+$ && $2 =~ ^[0-9]+$ ]] && [ ! -e "$1" ]; then
    width=$1 height=$2
    shift 2
fi
if (($# < 1 || $# > 2)); then
    echo "usage: sbatch --array=1-N nights.sbatch [<width> <height>] <list> [threshold]" >&2
    exit 2
fi
list=$1
threshold=${2:-}
task=${SLURM_ARRAY_TASK_ID:?"not an array task: submit with sbatch --array=1-N"}
line=$((${NIGHTS_OFFSET:-0} + task))
detector=${METEORDETECT:-meteordetect}

night=$(sed -n "${line}p" "$list") || exit 2
night=${night%$'\r'}
if [ -z "$night" ]; then
    echo "task $task: line $line of $list names no night"
    exit 2
fi
shopt -s nullglob
recordings=("$night"/*.[sS][eE][rR])
if ((${#recordings[@]} == 0)); then
    echo "task $task: $night: no recordings"
    exit 2
fi

if [ -n "$width" ]; then
    args=("$width" "$height" "$night")
    [ -n "$threshold" ] && args+=("$threshold")
else
    args=()
    [ -n "$threshold" ] && args+=(--threshold "$threshold")
    args+=(-- "$night")
fi
echo "task $task: $night with ${SLURM_CPUS_PER_TASK:-1} workers on $(hostname)"
OMP_NUM_THREADS=${SLURM_CPUS_PER_TASK:-1} "$detector" "${args[@]}" >"$night/meteordetect.log" 2>&1
status=$?
echo "task $task: $night: $(tail -n 1 "$night/meteordetect.log"), exit status $status"
exit $status
