#!/usr/bin/env bash
# nights.sbatch on a real one-node Slurm that this test starts on localhost and stops again:
# munged, slurmctld and slurmd in the foreground as its children, every file in one temporary
# directory. Array tasks run the lines of a list (also past an offset), the task's processors
# become the detector's workers, a threshold reaches the detector, each task ends with the
# detector's exit status (read from the job-completion file) and every night's outputs are byte
# for byte those of the detector run by hand on that night.
#
# usage: nights_slurm_test.sh <nights.sbatch> <meteordetect> <skygen>
# Exits 77 (skipped) when Slurm or MUNGE is not installed.
set -uo pipefail

sbatch_script=$(readlink -f "$1") detector=$(readlink -f "$2") skygen=$(readlink -f "$3")
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
width=416 height=304 threshold=0.01
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}

for program in munged mungekey slurmctld slurmd sbatch squeue scancel sinfo; do
    if ! command -v "$program" >/dev/null; then
        echo "SKIP: $program is not installed (Debian packages slurmctld, slurmd, slurm-client," \
            "munge; scripts/install-deps.sh installs them)"
        exit 77
    fi
done

scratch=$(mktemp -d)
chmod 755 "$scratch" # munged serves only a socket whose directories everyone may enter
cd "$scratch" || exit 1
# shellcheck source=batch_support.sh
. "$here/batch_support.sh"
daemons=()
controller=

# squeue answers nothing also when slurmctld is too busy to answer at all: only an answer counts.
all_ended() {
    local queue
    queue=$(squeue -h -o %i 2>/dev/null) && [ -z "$queue" ]
}

# Stops what the test started, newest first, each by its process id: jobs still known to
# slurmctld are cancelled and awaited before the daemons go.
stop_cluster() {
    if [ -n "$controller" ] && kill -0 "$controller" 2>/dev/null && ! all_ended; then
        local jobs
        mapfile -t jobs < <(squeue -h -o %A 2>/dev/null | sort -u)
        ((${#jobs[@]} == 0)) || scancel --full "${jobs[@]}" 2>/dev/null
        for _ in $(seq 50); do
            all_ended && break
            sleep 0.2
        done
    fi
    local i pid
    for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
        pid=${daemons[i]}
        kill "$pid" 2>/dev/null || continue
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    daemons=()
    controller=
}
cleanup() {
    stop_cluster
    cd / && rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

start_daemon() {
    local name=$1
    shift
    "$@" </dev/null >"$name.console" 2>&1 &
    daemons+=($!)
}

port_in_use() {
    local hex
    hex=$(printf ':%04X ' "$1")
    grep -q "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 40000))
        port_in_use "$port" || port_in_use $((port + 1)) || break
    done
    echo "$port"
}

# Waits until the condition holds; a condition that answers 2 has given up (no use waiting on).
wait_for() {
    local what=$1 tries=$2 answer
    shift 2
    for _ in $(seq "$tries"); do
        "$@"
        answer=$?
        ((answer == 0)) && return 0
        ((answer == 2)) && break
        sleep 0.2
    done
    echo "FAIL: $what"
    for log in *.console *.log; do [ -f "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }; done
    return 1
}

# The node idle; 2 once a daemon has ended (its port taken meanwhile by another program), so
# that the cluster is started again on other ports at once.
node_idle() {
    local pid
    for pid in "${daemons[@]}"; do kill -0 "$pid" 2>/dev/null || return 2; done
    [ "$(sinfo -h -o %t 2>/dev/null)" = idle ]
}

start_cluster() {
    mkdir -p munge-key munge-run state spool/node1
    chmod 700 munge-key
    chmod 755 munge-run
    mungekey -c -k munge-key/munge.key || return 1
    start_daemon munged munged -F --key-file="$scratch/munge-key/munge.key" \
        --socket="$scratch/munge-run/munge.socket" --pid-file="$scratch/munge-run/munged.pid" \
        --log-file="$scratch/munge-key/munged.log" --seed-file="$scratch/munge-key/munged.seed"
    wait_for "munged did not start" 150 test -S munge-run/munge.socket || return 1

    local cpus port user
    cpus=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
    ((cpus > 4)) && cpus=4
    port=$(free_port)
    user=$(id -un)
    cat >slurm.conf <<EOF
ClusterName=nightstest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$scratch/munge-run/munge.socket
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool/%n
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/slurmctld.log
SlurmdLogFile=$scratch/slurmd.log
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$scratch/jobcomp.txt
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
NodeName=node1 NodeAddr=127.0.0.1 NodeHostname=localhost CPUs=$cpus State=UNKNOWN
PartitionName=nights Nodes=node1 Default=YES MaxTime=INFINITE State=UP
EOF
    export SLURM_CONF=$scratch/slurm.conf
    start_daemon slurmctld slurmctld -D -f "$SLURM_CONF"
    controller=$!
    start_daemon slurmd slurmd -D -f "$SLURM_CONF" -N node1
    wait_for "the node did not come up" 300 node_idle
}

started=0
for _ in 1 2 3; do
    if start_cluster; then
        started=1
        break
    fi
    stop_cluster # a port taken meanwhile by another program: try others
    rm -rf munge-key munge-run state spool ./*.console ./*.log slurm.conf
done
((started)) || exit 1

# ---- the nights, and the detector's own run on each ----

make_spy_detector

odd='a night with blanks, '\''single'\'' and "double" quotes and $HOME'
make_night plain 1
make_night "$odd" 2
mkdir empty
make_night broken 3
make_night threshold 4
reference_run plain ref/plain
reference_run "$odd" ref/odd
reference_run threshold ref/threshold $threshold
reference_run threshold ref/threshold-default
cmp -s ref/threshold/files/detect.csv ref/threshold-default/files/detect.csv &&
    fail "the threshold $threshold changes nothing on this night: choose another"
mkdir broken/detect.csv # the detector cannot write its log there
printf '%s\n' plain "$odd" empty broken threshold >list
make_night sized 5
reference_run sized ref/sized
echo sized >list2

# ---- two arrays: lines 1-2 two at a time with the script's processors per task, lines 3-6
# past an offset with two processors each and a threshold ----

# submit <exported variables> <sbatch options and arguments>
submit() {
    local exports=$1
    shift
    sbatch --parsable --chdir="$scratch" --output="$scratch/task-%A_%a.out" \
        --export="ALL,METEORDETECT=$scratch/spy-detector$exports" "$@"
}
first=$(submit "" --array=1-2%2 "$sbatch_script" $width $height list) ||
    fail "sbatch refused the first array"
second=$(submit ",NIGHTS_OFFSET=2" --array=1-4 --cpus-per-task=2 "$sbatch_script" $width $height list $threshold) ||
    fail "sbatch refused the second array"
# The night form: no frame size given, each recording's header gives it.
third=$(submit "" --array=1 "$sbatch_script" list2) || fail "sbatch refused the third array"

jobcomp_lines() { [ "$(grep -c ArrayJobId "$scratch/jobcomp.txt" 2>/dev/null)" -ge 7 ]; }
wait_for "the arrays did not end within 240 s" 1200 all_ended || exit 1
wait_for "the job-completion file does not list the seven tasks" 150 jobcomp_lines || exit 1

# The exit status of array task <task> of job <job>, as the job-completion file tells it.
task_exit() {
    sed -n "s/.* ArrayJobId=$1 ArrayTaskId=$2 .*ExitCode=\([0-9]*\):\([0-9]*\).*/\1 \2/p" jobcomp.txt
}

while read -r job task expected night_line; do
    got=$(task_exit "$job" "$task")
    [ "$got" = "$expected 0" ] ||
        fail "task $task of job $job ($night_line): exit '$got', expected '$expected 0'"
done <<EOF
$first 1 0 plain
$first 2 0 odd
$second 1 2 empty
$second 2 1 broken
$second 3 0 threshold
$second 4 2 past-the-end
$third 1 0 sized
EOF

# The other ways without accounting: slurmctld's own record and the tasks' outputs.
# Read whole before it is searched: grep -q stopping early would end scontrol with SIGPIPE.
record=$(scontrol show job "${second}_2")
grep -q "ExitCode=1:0" <<<"$record" ||
    fail "scontrol show job does not give the broken night's exit status"
[ "$(grep -l 'exit status [^0]' task-*.out)" = "task-${second}_2.out" ] ||
    fail "the tasks' outputs do not single out the failed night"

same_as_reference plain ref/plain
same_as_reference "$odd" ref/odd
same_as_reference threshold ref/threshold
night_form_as_classic
[ "$(workers_of plain)" = 1 ] || fail "plain: $(workers_of plain) workers, not the script's 1 processor"
[ "$(workers_of threshold)" = 2 ] || fail "threshold: $(workers_of threshold) workers for --cpus-per-task=2"
grep -q "empty: no recordings" "task-${second}_1.out" || fail "the empty night is not reported"
if ((failures > 0)); then
    for f in task-*.out jobcomp.txt; do echo "--- $f"; cat "$f"; done
fi

stop_cluster
leftover=$(ps -eo pid=,args= | grep -F "$scratch" | grep -v grep)
[ -z "$leftover" ] || fail "processes left behind: $leftover"

if ((failures > 0)); then
    echo "$failures failures"
    exit 1
fi
echo "nights.sbatch: every case passed"
