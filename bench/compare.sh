#!/usr/bin/env bash
# Times trimlead against the copy floor, tail, dd and this machine's write floors, the way a user
# meets them.
# Usage: bench/compare.sh [path/to/trimlead]
#   SIZES="1GiB" picks among 4KiB, 100MiB, 1GiB and sparse; RUNS_SCALE=N multiplies the number of
#   rounds, ROUNDS=N sets it for every size.
#   ENGINES="now=build/trimlead noreserve=build-noreserve/trimlead" times several builds side by
#   side, each under its name, instead of the one given as the argument.
#   PEERS="dd" picks which of tail, dd, floor and reserved run beside trimlead and the copy floor
#   (all four by default; PEERS= for none).
#   FS="ext4 xfs btrfs tmpfs" runs everything once on each file system named, one table each:
#   ext4, xfs and btrfs on loop images made for the run under TMPDIR, tmpfs mounted for it, and
#   tmpdir for TMPDIR's own file system, the one measured when FS is not set. All of them are
#   unmounted and removed when the run ends, however it ends. Mounting needs root; a file system
#   that cannot be made (not root, its mkfs missing) is skipped with a note.
#   COLD=1 (as root) drops the page cache before every timed run, so that the input is read from
#   the disk; it is read from the page cache otherwise.
#   Everything is written under ${TMPDIR:-/tmp}: point TMPDIR at the disk to measure.
# Needs bash, coreutils, util-linux (fallocate; losetup, mount and mountpoint for FS) and GNU time
# (/usr/bin/time, Debian's time); for FS, e2fsprogs, xfsprogs and btrfs-progs for their mkfs.
#
# The tools take turns in rounds, each round starting one tool further on:
# - trimlead, or each build named in ENGINES;
# - the copy floor, `fallocate -l <size - 1> OUT` then
#   `dd if=IN of=OUT bs=1M iflag=skip_bytes skip=1 conv=notrunc`: the same input copied by a plain
#   loop into space reserved first, the reservation timed with it. This is the honest limit of a
#   copy: it reads every byte, as trimlead must, and does trimlead's very job, from the input's
#   second byte on. Without skip=1 it would copy one byte more and read from offsets that are
#   multiples of the page size, which no copy that drops the first byte can; that is another
#   job, and a slightly cheaper one (1-3 % on the development machine);
# - `tail -c +2 IN > OUT` and `dd if=IN of=OUT bs=1M iflag=skip_bytes skip=1`, the peers;
# - the floor, `dd if=/dev/zero of=OUT bs=1M count=<size in MiB>`: as many bytes written with
#   nothing to read, what writing alone costs here; and the reserved floor, `fallocate -l <size>
#   OUT` then the same dd with conv=notrunc. Neither reads anything, so neither is a limit for a
#   copy; they show how far writing alone lies below one.
# The sparse input is 1 GiB holding 4 KiB of data in its middle, as anyone makes one in a moment
# (truncate, then one write). On it trimlead runs against `cp --sparse=auto IN OUT`, which keeps
# holes too (it copies the whole file, first byte and all, the closest job a user has at hand), and
# the table says what each copy takes on disk; the copy floor and the peers would write it in full.
# Before every timed run, untimed, all copies are removed and `sync` waits until the disk is idle,
# so that no run pays for the write-back of another's copy; the new copy then stays, as a user's
# does. Ratios are taken within each round, so that a slow spell of the machine hits both sides.
#
# A build without the reservation windows comes from the cache variable the build already has, no
# preset needed:
#   cmake -S . -B build-noreserve -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
#       -DTRIMLEAD_HAVE_FALLOCATE=OFF
#   cmake --build build-noreserve -j8
#   ENGINES="now=build/trimlead noreserve=build-noreserve/trimlead" bench/compare.sh
# An earlier commit, built the same way in a worktree of its own, compares with today's.
# (A variable that the build's own check sets, given on the command line, is taken as given.)
set -euo pipefail

scale=${RUNS_SCALE:-1}
sizes=${SIZES:-4KiB 100MiB 1GiB sparse}
rounds_set=${ROUNDS:-}
peers=${PEERS-tail dd floor reserved}
file_systems=${FS:-tmpdir}
cold=${COLD:-0}
fail() {
    echo "compare.sh: $*" >&2
    exit 1
}
[[ $scale =~ ^[1-9][0-9]*$ ]] || fail "RUNS_SCALE must be a positive whole number"
[[ -z $rounds_set || $rounds_set =~ ^[1-9][0-9]*$ ]] ||
    fail "ROUNDS must be a positive whole number"
largest=0
for size_label in $sizes; do
    case $size_label in
        4KiB) ((largest > 4096)) || largest=4096 ;;
        100MiB) ((largest > 100 << 20)) || largest=$((100 << 20)) ;;
        1GiB | sparse) largest=$((1 << 30)) ;;
        *) fail "unknown size $size_label" ;;
    esac
done
for fs in $file_systems; do
    [[ " ext4 xfs btrfs tmpfs tmpdir " == *" $fs "* ]] || fail "unknown file system $fs"
done
[[ $cold == [01] ]] || fail "COLD is 0 or 1"
((!cold)) || [ "$(id -u)" = 0 ] || fail "COLD=1 drops the page cache, which needs root"

# What each reference is called in the table, and in its ratio column's heading.
declare -A label=(
    [copy]="copy floor: fallocate, then dd"
    [tail]="tail -c +2"
    [dd]="dd bs=1M"
    [floor]="floor: dd from /dev/zero"
    [reserved]="reserved floor: fallocate, then dd from /dev/zero"
    [cp]="cp --sparse=auto"
)
declare -A short=([copy]="copy floor" [tail]="tail" [dd]="dd" [floor]="floor"
    [reserved]="reserved floor" [cp]="cp")
references=(copy)
for peer in $peers; do
    [[ " tail dd floor reserved " == *" $peer "* ]] || fail "unknown peer $peer"
    [[ " ${references[*]} " == *" $peer "* ]] || references+=("$peer")
done

engines=()
declare -A engine_path=()
if [ -n "${ENGINES:-}" ]; then
    [ $# -eq 0 ] || fail "give either a path or ENGINES, not both"
    for pair in $ENGINES; do
        name=${pair%%=*}
        [[ $pair == *=* && $name =~ ^[A-Za-z0-9._-]+$ ]] || fail "ENGINES takes NAME=PATH pairs"
        [ -z "${label[$name]:-}" ] || fail "$name names a reference; pick another engine name"
        [ -z "${engine_path[$name]:-}" ] || fail "engine $name is named twice"
        engines+=("$name")
        engine_path[$name]=$(realpath -m "${pair#*=}")
        label[$name]=$name
    done
else
    engines=(trimlead)
    engine_path[trimlead]=$(realpath -m "${1:-build/trimlead}")
    label[trimlead]=trimlead
fi
for name in "${engines[@]}"; do
    [ -x "${engine_path[$name]}" ] || fail "${engine_path[$name]} is not an executable"
done
for tool in /usr/bin/time tail dd fallocate cmp sync awk realpath stat df cp truncate; do
    command -v "$tool" >/dev/null || fail "$tool is needed"
done
if [ "$file_systems" != tmpdir ]; then
    for tool in mount umount mountpoint losetup truncate; do
        command -v "$tool" >/dev/null || fail "$tool is needed to mount the file systems"
    done
fi
tools=("${engines[@]}" "${references[@]}")
programs=()
for name in "${engines[@]}"; do
    programs+=("${engine_path[$name]}")
done
for tool in dd tail fallocate cp sh /usr/bin/time; do
    programs+=("$(command -v "$tool")")
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/trimlead-bench-XXXXXX")
work=$dir  # where the input and the copies are, on the file system measured
in=$work/in.zip
mounted=""
device=""

# Undoes what make_fs did, after each file system and, from the trap, however the run ends. Any
# step that fails is said and the next one still tried.
release_fs() {
    if [ -n "$mounted" ] && mountpoint -q "$mounted"; then
        # A tool cut off by Ctrl-C may still hold a file open for a moment.
        umount "$mounted" || { sleep 1 && umount "$mounted"; } || umount --lazy "$mounted" ||
            echo "compare.sh: $mounted is still mounted" >&2
    fi
    mounted=""
    if [ -n "$device" ]; then
        losetup --detach "$device" || echo "compare.sh: $device is still attached" >&2
    fi
    device=""
    rm -f "$dir/image"
}
cleanup() {
    release_fs
    if mountpoint -q "$dir/mnt" 2>/dev/null; then
        echo "compare.sh: left $dir in place, as a file system is still mounted in it" >&2
    else
        rm -rf "$dir"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The input and one copy at a time, with room to spare, as on a disk a user copies to: a btrfs
# whose data chunks are nearly full stalls a writer while it flushes its space reservations (one
# write of a 1 GiB copy waited 0.12 s on an image of three times the input), which a large disk
# never shows. The images are sparse: only what is written takes space under TMPDIR, and tmpfs
# takes memory only for what it holds.
space=$((largest * 8 + (2 << 30)))
declare -A mkfs_package=([ext4]=e2fsprogs [xfs]=xfsprogs [btrfs]=btrfs-progs)

# Makes file system $1 for the run, mounts it and points work at it; where it cannot, it says why
# in skipped. ext4, xfs and btrfs live on a loop device over an image file under TMPDIR, which
# reads and writes the image with direct I/O where the file system holding it allows: the page
# cache then holds the measured file system's pages once, not a second time as the image's, and
# what leaves the loop device goes to the disk, as from a disk of its own. tmpdir is TMPDIR's own
# file system as it is.
make_fs() {
    local fs=$1
    skipped=""
    work=$dir
    where="TMPDIR's own file system, $(df --output=fstype "$dir" | tail -n 1)"
    [ "$fs" != tmpdir ] || return 0
    if [ "$(id -u)" != 0 ]; then
        skipped="$fs skipped: mounting a file system for the run needs root."
        return 0
    fi
    if [ "$fs" != tmpfs ] && ! command -v "mkfs.$fs" >/dev/null; then
        skipped="$fs skipped: mkfs.$fs is missing (Debian's ${mkfs_package[$fs]} has it)."
        return 0
    fi
    mkdir -p "$dir/mnt"
    if [ "$fs" = tmpfs ]; then
        mount -t tmpfs -o size="$space" trimlead-bench "$dir/mnt"
        mounted=$dir/mnt
        where="tmpfs mounted for the run"
    else
        truncate -s "$space" "$dir/image"
        case $fs in
            # Its inode tables written now, not by a kernel thread while the tools run.
            ext4) mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$dir/image" ;;
            xfs) mkfs.xfs -q -f "$dir/image" ;;
            btrfs) mkfs.btrfs -q -f "$dir/image" >/dev/null ;;
        esac
        device=$(losetup --find --show --direct-io=on "$dir/image")
        mount "$device" "$dir/mnt"
        mounted=$dir/mnt
        where="$fs on a loop device made for the run"
        if [ "$(cat "/sys/block/${device#/dev/}/loop/dio" 2>/dev/null)" = 1 ]; then
            where+=" (its image read and written with direct I/O)"
        else
            where+=" (its image read and written through the page cache)"
        fi
    fi
    work=$dir/mnt
}

# Reserves bytes ($1) of the copy, then lets dd copy from $2 into it with the operands that follow.
# Timed, the two run one after the other as in a user's script; measured, under one shell, whose
# children /usr/bin/time counts with it.
reserve_then_dd() {
    local bytes=$1 from=$2 out=$3
    shift 3
    if [ -n "${MEASURE_TO:-}" ]; then
        # shellcheck disable=SC2016 # expanded by the inner shell
        /usr/bin/time -v -o "$MEASURE_TO" sh -c 'bytes=$1 from=$2 out=$3; shift 3
            fallocate -l "$bytes" "$out" &&
                exec dd if="$from" of="$out" conv=notrunc status=none "$@"' \
            sh "$bytes" "$from" "$out" "$@"
    else
        fallocate -l "$bytes" "$out" && dd if="$from" of="$out" conv=notrunc status=none "$@"
    fi
}

# Runs one tool on the input into its own copy, its text thrown away; with a file in MEASURE_TO,
# the tool runs under /usr/bin/time -v, which writes its resource use there. The write floors
# write as many bytes as floor_operands (bs= and count=, set for each size) say. The tools run in
# the caller's locale, as a user's do: tail and dd spend part of a small run loading it, and under
# LC_ALL=C they would look faster than a user finds them.
run_tool() {
    local tool=$1 out=$work/out.$1 prefix=()
    [ -n "${MEASURE_TO:-}" ] && prefix=(/usr/bin/time -v -o "$MEASURE_TO")
    case $tool in
        copy) reserve_then_dd $((size - 1)) "$in" "$out" bs=1M iflag=skip_bytes skip=1 ;;
        tail) "${prefix[@]}" tail -c +2 "$in" >"$out" ;;
        dd) "${prefix[@]}" dd if="$in" of="$out" bs=1M iflag=skip_bytes skip=1 status=none ;;
        floor) "${prefix[@]}" dd if=/dev/zero of="$out" "${floor_operands[@]}" status=none ;;
        reserved) reserve_then_dd "$size" /dev/zero "$out" "${floor_operands[@]}" ;;
        cp) "${prefix[@]}" cp --sparse=auto "$in" "$out" ;;
        *) "${prefix[@]}" "${engine_path[$tool]}" "$in" "$out" >/dev/null ;;
    esac
}

# Untimed, before every run: no copy left, nothing waiting to be written, and the input in the
# cache (the machine is shared, so something else may have pushed it out), or with COLD=1 in no
# cache at all. drop_caches drops only clean pages, hence the sync first; it drops every clean page
# of the machine, the programs' too, and those are read back, so that a cold run reads its input
# from the disk and not its own code as well. What "the disk" gives is up to the machine: a virtual
# disk whose host caches it serves a cold gigabyte in about 0.15 s once it has been read.
# And on a virtual machine that hands free memory back to its host, the gigabytes the drop frees
# are slow to take again: now and then a run spends three times its usual system time, its reads
# and writes alike slowed (strace -c). Seen on the development machine only in runs that write
# whole pages at page-aligned offsets (dd, the copy floor), likely as their page cache comes in
# large folios, taken from the large free blocks the host took back. Such runs are the machine's,
# not the tool's: they show as a wide Q1-Q3.
reset() {
    rm -f "$work"/out.*
    if ((cold)); then
        sync
        echo 3 >/proc/sys/vm/drop_caches
        cat "${programs[@]}" >/dev/null
        # Their libraries and the locale, as each loads them.
        dd --version >/dev/null
        tail --version >/dev/null
        fallocate --version >/dev/null
        cp --version >/dev/null
    elif ((sparse)); then
        # Reading a sparse input's holes would only fill the cache with zeros: its data is cached
        # by the first run of each round's first tool, as a user's second look at a file is.
        sync
    else
        cat "$in" >/dev/null
        sync
    fi
}

# Prints the jiffies all cores have spent busy, idle and taken by the host, since the boot.
cpu_times() {
    awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $5 + $6, $9 + 0 }' /proc/stat
}

# Prints how loaded the machine was between two cpu_times ($1 and $2, each three words) and two
# load averages ($3 and $4).
load_between() {
    LC_ALL=C awk -v a="$1" -v b="$2" -v from="$3" -v to="$4" -v cores="$(nproc)" 'BEGIN {
        split(a, x, " "); split(b, y, " ")
        busy = y[1] - x[1]; idle = y[2] - x[2]; stolen = y[3] - x[3]
        total = busy + idle + stolen
        if (total <= 0) total = 1
        printf "load average %.2f at the start, %.2f at the end; on average %.1f of the %d" \
            " cores busy", from, to, cores * busy / total, cores
        if (stolen / total >= 0.005) printf ", %.1f taken by the host", cores * stolen / total
    }'
}

# Reads a file of /usr/bin/time -v and prints the peak memory in MiB, then the wall, user and
# system seconds and what is left of the wall time: the time the tool waited rather than worked.
resources() {
    LC_ALL=C awk -F': ' '
        /Maximum resident set size/ { peak = $2 / 1024 }
        /User time/ { user = $2 }
        /System time/ { sys = $2 }
        /Elapsed \(wall clock\)/ {  # h:mm:ss or m:ss.ss
            n = split($2, part, ":"); wall = 0
            for (i = 1; i <= n; i++) wall = wall * 60 + part[i]
        }
        END { printf "%.1f %.2f %.2f %.2f %.2f\n", peak, wall, user, sys, wall - user - sys }
    ' "$1"
}

# Reads rounds of times (µs, one column per tool, in the order of tools) and prints, one line for
# each tool, its median time in ms, then for each reference column (refs: their column numbers)
# the median of the rounds' ratios tool / reference with the first and third quartiles beside it,
# the cells separated by tabs. The first $2 columns are the engines; a reference's own row holds
# only its ratio to the first reference, the copy floor: how one reference stands to another says
# nothing of trimlead.
summarize() {
    LC_ALL=C awk -v refs="$1" -v engines="$2" '
        function quantile(v, n, p,    h, lo) {  # v sorted, 1..n; interpolated between ranks
            h = (n - 1) * p + 1
            lo = int(h)
            return lo >= n ? v[n] : v[lo] + (h - lo) * (v[lo + 1] - v[lo])
        }
        function sort_values(v, n,    i, j, x) {  # insertion sort: a few hundred rounds at most
            for (i = 2; i <= n; i++) {
                x = v[i]
                for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]
                v[j + 1] = x
            }
        }
        {
            for (c = 1; c <= NF; c++) t[NR, c] = $c
            columns = NF
        }
        END {
            nrefs = split(refs, ref, " ")
            for (c = 1; c <= columns; c++) {
                for (r = 1; r <= NR; r++) v[r] = t[r, c]
                sort_values(v, NR)
                line = sprintf("%.2f ms", quantile(v, NR, 0.5) / 1000)
                for (k = 1; k <= nrefs; k++) {
                    if (ref[k] == c || (c > engines && k > 1)) {
                        line = line "\t-"
                        continue
                    }
                    for (r = 1; r <= NR; r++) v[r] = t[r, c] / t[r, ref[k]]
                    sort_values(v, NR)
                    line = line sprintf("\t%.2f (%.2f-%.2f)", quantile(v, NR, 0.5),
                        quantile(v, NR, 0.25), quantile(v, NR, 0.75))
                }
                print line
            }
        }'
}

# The reference columns' numbers in a round's line, for summarize.
ref_columns=""
for ((k = 0; k < ${#references[@]}; k++)); do
    ref_columns+=" $((${#engines[@]} + k + 1))"
done

sparse=0
heading="| input | rounds | tool | median time"
rule="|---|---|---|---"
for ref in "${references[@]}"; do
    heading+=" | / ${short[$ref]}: median (Q1-Q3)"
    rule+="|---"
done
heading+=" | peak memory | one more run: wall = user + system + waiting |"
rule+="|---|---|"
# Times every tool on one input of size bytes, called size_label, in rounds, and prints a table row
# for each tool. With sparse set, the input is the sparse one, and each row says what the copy
# takes on disk.
measure_size() {
    local k r tool start end line summary cells used megabytes wall user system waited spent
    local load_from cpu_from on_disk
    floor_operands=(bs=1M count=$((size >> 20)))
    ((size >= 1 << 20)) || floor_operands=(bs="$size" count=1)
    if ((sparse)); then
        rm -f "$in"
        truncate -s "$size" "$in"
        head -c 4096 /dev/urandom |
            dd of="$in" bs=4096 seek=$((size / 2 / 4096)) conv=notrunc status=none
    else
        head -c "$size" /dev/urandom >"$in"
    fi

    # Once, untimed: every copy is checked, and each tool has run once before it is timed.
    for tool in "${tools[@]}"; do
        reset
        run_tool "$tool"
        if [ "$tool" = floor ] || [ "$tool" = reserved ]; then
            [ "$(stat -c %s "$work/out.$tool")" = "$size" ] || fail "$tool wrote a wrong size"
        elif [ "$tool" = cp ]; then
            cmp -s "$in" "$work/out.$tool" || fail "$tool wrote a wrong copy"
        else
            cmp -s <(tail -c +2 "$in") "$work/out.$tool" || fail "$tool wrote a wrong copy"
        fi
    done

    # A run also pays for the state the run before it left the memory in: on a virtual machine
    # that returns free memory to its host, a large write after a pause or a long run (tail's) is
    # slower. So each round starts one tool further on, and every tool opens as many rounds as
    # the others.
    : >"$dir/rounds"
    load_from=$(cut -d ' ' -f 1 /proc/loadavg)
    cpu_from=$(cpu_times)
    for ((r = 0; r < rounds; r++)); do
        declare -A took=()
        for ((k = 0; k < ${#tools[@]}; k++)); do
            tool=${tools[(r + k) % ${#tools[@]}]}
            reset
            start=$EPOCHREALTIME
            run_tool "$tool"
            end=$EPOCHREALTIME
            # In µs; the decimal point, a comma in some locales, dropped.
            took[$tool]=$((${end//[!0-9]/} - ${start//[!0-9]/}))
        done
        line=""
        for tool in "${tools[@]}"; do
            line+="${took[$tool]} "
        done
        echo "$line" >>"$dir/rounds"
    done
    load_notes+=("$size_label: $(load_between "$cpu_from" "$(cpu_times)" "$load_from" \
        "$(cut -d ' ' -f 1 /proc/loadavg)").")

    summary=$(summarize "$ref_columns" ${#engines[@]} <"$dir/rounds")
    mapfile -t cells <<<"$summary"
    for ((k = 0; k < ${#tools[@]}; k++)); do
        tool=${tools[k]}
        # One more run of each, for its peak memory and for where its time went.
        reset
        MEASURE_TO=$dir/time run_tool "$tool"
        used=$(resources "$dir/time")
        read -r megabytes wall user system waited <<<"$used"
        if ((sparse)); then
            on_disk=$(($(stat -c '%b * %B' "$work/out.$tool") / 1024))
            printf '| %s | %d | %s | %s | %s KiB | %s MiB |\n' "$size_label" "$rounds" \
                "${label[$tool]}" "${cells[k]//$'\t'/ | }" "$on_disk" "$megabytes"
            continue
        fi
        # On a small input the waiting would be lost under the 10 ms that these figures resolve.
        spent="-"
        ((size < 100 << 20)) || spent="$wall = $user + $system + $waited s"
        printf '| %s | %d | %s | %s | %s MiB | %s |\n' "$size_label" "$rounds" "${label[$tool]}" \
            "${cells[k]//$'\t'/ | }" "$megabytes" "$spent"
    done
    input_on_disk=$(($(stat -c '%b * %B' "$in") / 1024))
    rm -f "$work"/out.* "$in"
}

# The sparse input's table: trimlead, or each engine, and cp, which is the reference.
measure_sparse() {
    local sparse=1 size=$((1 << 30)) size_label="1GiB, 4KiB of data" rounds=30
    local tools=("${engines[@]}" cp)
    local ref_columns=" $((${#engines[@]} + 1))"
    rounds=$((${rounds_set:-$((rounds * scale))}))
    rounds=$(((rounds + ${#tools[@]} - 1) / ${#tools[@]} * ${#tools[@]}))
    echo
    echo "| input | rounds | tool | median time | / cp: median (Q1-Q3) | copy on disk | peak memory |"
    echo "|---|---|---|---|---|---|---|"
    measure_size
    echo
    echo "The sparse input took $input_on_disk KiB on disk."
}

notes=()
first=1
for fs in $file_systems; do
    make_fs "$fs"
    if [ -n "$skipped" ]; then
        notes+=("$skipped")
        continue
    fi
    in=$work/in.zip
    ((first)) || echo
    first=0
    if ((!cold)); then
        echo "On $where, the input read from the page cache:"
    elif [ "$fs" = tmpfs ]; then
        echo "On $where, the page cache dropped before every run (tmpfs keeps its files in" \
            "memory all the same, so its input stays cached):"
    else
        echo "On $where, the page cache dropped before every run, so that the input is read" \
            "from the disk:"
    fi
    load_notes=()
    headed=0
    for row in "4KiB 4096 300" "100MiB $((100 << 20)) 20" "1GiB $((1 << 30)) 15"; do
        read -r size_label size rounds <<<"$row"
        [[ " $sizes " == *" $size_label "* ]] || continue
        if ((!headed)); then
            echo
            echo "$heading"
            echo "$rule"
            headed=1
        fi
        rounds=$((${rounds_set:-$((rounds * scale))}))
        # Whole turns, so that each tool opens as many rounds as the others.
        rounds=$(((rounds + ${#tools[@]} - 1) / ${#tools[@]} * ${#tools[@]}))
        measure_size
    done
    if [[ " $sizes " == *" sparse "* ]]; then
        measure_sparse
    fi
    echo
    echo "The machine while the rounds ran (this benchmark's own runs keep about one core busy):"
    for note in "${load_notes[@]}"; do
        echo "- $note"
    done
    release_fs
done
echo
echo "Times are medians over the rounds. A ratio is the median of the rounds' own ratios, this" \
    "row's tool's time over the column's, with their first and third quartiles (Q1-Q3) beside it."
ctype=$(locale 2>/dev/null | sed -n 's/^LC_CTYPE=//p' | tr -d '"')
echo "The input and the copies lay on the file system named above each table; the tools ran in" \
    "the caller's locale (LC_CTYPE ${ctype:-unknown})."
if ((cold)); then
    echo "COLD=1: every run began after sync and echo 3 > /proc/sys/vm/drop_caches. A loop" \
        "image's input is read through the loop device from the image file under TMPDIR; the" \
        "drop empties the cache of the file system measured and of the one holding the image" \
        "alike (with the image read by direct I/O the latter holds none of it anyway), so the" \
        "input comes from the disk under TMPDIR, short of any cache that disk keeps itself."
fi
# A copy larger than the first figure starts the disk writing while the tool runs; one larger than
# the second makes the kernel hold the writer back: wall time then grows past user plus system.
if [ -r /proc/vmstat ]; then
    LC_ALL=C awk -v page="$(getconf PAGESIZE)" '
        /^nr_dirty_background_threshold / { background = $2 * page / 2^30 }
        /^nr_dirty_threshold / { limit = $2 * page / 2^30 }
        END {
            printf "Dirty page cache: write-back starts at %.1f GiB," \
                " writers are throttled from %.1f GiB.\n", background, limit
        }' /proc/vmstat
fi
for note in "${notes[@]}"; do
    echo "$note"
done
