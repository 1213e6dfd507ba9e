#!/usr/bin/env bash
# Times trimlead against tail, dd and this machine's write floors, the way a user meets them.
# Usage: bench/compare.sh [path/to/trimlead]
#   RUNS_SCALE=N multiplies the number of rounds; SIZES="1GiB" picks among 4KiB, 100MiB and 1GiB.
#   The copies are written under ${TMPDIR:-/tmp}: point TMPDIR at the disk to measure.
#
# Each input is random and cached. The tools take turns in rounds, each round starting one tool
# further on: trimlead, `tail -c +2 IN > OUT`, `dd if=IN of=OUT bs=1M iflag=skip_bytes skip=1`,
# the floor, `dd if=/dev/zero of=OUT bs=1M count=<size in MiB>`: as many bytes written with
# nothing to read, what writing alone costs here; and the reserved floor, `fallocate -l <size> OUT`
# then the same dd with conv=notrunc: writing alone into space reserved first, as trimlead reserves
# a large copy's space, the reservation timed with it.
# Before every timed run, untimed, all copies are removed and `sync` waits until the disk is idle,
# so that no run pays for the write-back of another's copy; the new copy then stays, as a user's
# does. Ratios are taken within each round, so that a slow spell of the machine hits both sides.
set -euo pipefail

bin=$(realpath "${1:-build/trimlead}")
scale=${RUNS_SCALE:-1}
sizes=${SIZES:-4KiB 100MiB 1GiB}
fail() {
    echo "compare.sh: $*" >&2
    exit 1
}
[[ $scale =~ ^[1-9][0-9]*$ ]] || fail "RUNS_SCALE must be a positive whole number"
for label in $sizes; do
    [[ " 4KiB 100MiB 1GiB " == *" $label "* ]] || fail "unknown size $label"
done
[ -x "$bin" ] || fail "$bin is not an executable"
for tool in /usr/bin/time tail dd fallocate cmp sync awk; do
    command -v "$tool" >/dev/null || fail "$tool is needed"
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/trimlead-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT
in=$dir/in.zip
tools=(trimlead tail dd floor reserved)

# Runs one tool on the input into its own copy, its text thrown away; with a file in MEASURE_TO,
# the tool runs under /usr/bin/time -v, which writes its resource use there. The floors write as
# many bytes as floor_operands (bs= and count=, set for each size) say. The reserved floor is two
# commands; timed, they run one after the other as in a user's script, and measured, under one
# shell, whose children /usr/bin/time counts with it. The tools run in the
# caller's locale, as a user's do: tail and dd spend part of a small run loading it, and under
# LC_ALL=C they would look faster than a user finds them.
run_tool() {
    local tool=$1 out=$dir/out.$1 prefix=()
    [ -n "${MEASURE_TO:-}" ] && prefix=(/usr/bin/time -v -o "$MEASURE_TO")
    case $tool in
        trimlead) "${prefix[@]}" "$bin" "$in" "$out" >/dev/null ;;
        tail) "${prefix[@]}" tail -c +2 "$in" >"$out" ;;
        dd) "${prefix[@]}" dd if="$in" of="$out" bs=1M iflag=skip_bytes skip=1 status=none ;;
        floor) "${prefix[@]}" dd if=/dev/zero of="$out" "${floor_operands[@]}" status=none ;;
        reserved)
            if [ -n "${MEASURE_TO:-}" ]; then
                # shellcheck disable=SC2016 # expanded by the inner shell
                "${prefix[@]}" sh -c 'size=$1 out=$2; shift 2
                    fallocate -l "$size" "$out" &&
                        exec dd if=/dev/zero of="$out" conv=notrunc status=none "$@"' \
                    sh "$size" "$out" "${floor_operands[@]}"
            else
                fallocate -l "$size" "$out" &&
                    dd if=/dev/zero of="$out" "${floor_operands[@]}" conv=notrunc status=none
            fi
            ;;
    esac
}

# Untimed, before every run: no copy left, nothing waiting to be written, the input in the cache
# (the machine is shared, so something else may have pushed it out).
reset() {
    rm -f "$dir"/out.*
    cat "$in" >/dev/null
    sync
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

# Reads rounds of five times (µs: trimlead, tail, dd, floor, reserved floor) and prints, one to a
# line, the median time of each tool in ms, then the median of the rounds' ratios trimlead / tail,
# / dd, / floor and / reserved floor with the first and third quartiles beside it.
summarize() {
    LC_ALL=C awk '
        function quantile(v, n, p,    h, lo) {  # v sorted, 1..n; interpolated between ranks
            h = (n - 1) * p + 1
            lo = int(h)
            return lo >= n ? v[n] : v[lo] + (h - lo) * (v[lo + 1] - v[lo])
        }
        function sort_column(col, v,    i, j, x) {  # insertion sort: a few hundred rounds at most
            split("", v)
            for (i = 1; i <= NR; i++) {
                x = t[i, col]
                for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]
                v[j + 1] = x
            }
        }
        {
            for (c = 1; c <= 5; c++) t[NR, c] = $c
            for (c = 2; c <= 5; c++) t[NR, c + 4] = $1 / $c
        }
        END {
            for (c = 1; c <= 5; c++) {
                sort_column(c, v)
                printf "%.2f ms\n", quantile(v, NR, 0.5) / 1000
            }
            for (c = 6; c <= 9; c++) {
                sort_column(c, v)
                printf "%.2f (%.2f-%.2f)\n", quantile(v, NR, 0.5), quantile(v, NR, 0.25),
                    quantile(v, NR, 0.75)
            }
        }'
}

echo "| input | rounds | trimlead | tail -c +2 | dd bs=1M | floor: dd from /dev/zero" \
    "| reserved floor: fallocate, then dd | trimlead / tail: median (Q1-Q3)" \
    "| trimlead / dd: median (Q1-Q3) | trimlead / floor: median (Q1-Q3)" \
    "| trimlead / reserved floor: median (Q1-Q3)" \
    "| peak memory: trimlead, tail, dd, floor, reserved floor |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
declare -A peak=() spent=()
notes=()
# Rounds in multiples of five, so that each tool opens as many rounds as the others.
for row in "4KiB 4096 300" "100MiB $((100 << 20)) 20" "1GiB $((1 << 30)) 15"; do
    read -r label size rounds <<<"$row"
    [[ " $sizes " == *" $label "* ]] || continue
    rounds=$((rounds * scale))
    floor_operands=(bs=1M count=$((size >> 20)))
    ((size >= 1 << 20)) || floor_operands=(bs="$size" count=1)
    head -c "$size" /dev/urandom >"$in"

    # Once, untimed: every copy is checked, and each tool has run once before it is timed.
    for tool in "${tools[@]}"; do
        reset
        run_tool "$tool"
        if [ "$tool" = floor ] || [ "$tool" = reserved ]; then
            [ "$(stat -c %s "$dir/out.$tool")" = "$size" ] || fail "$tool wrote a wrong size"
        else
            cmp -s <(tail -c +2 "$in") "$dir/out.$tool" || fail "$tool wrote a wrong copy"
        fi
    done

    # A run also pays for the state the run before it left the memory in: on a virtual machine that
    # returns free memory to its host, a large write after a pause or a long run (tail's) is slower.
    # So each round starts one tool further on, and every tool follows every other equally often.
    : >"$dir/rounds"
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
        echo "${took[trimlead]} ${took[tail]} ${took[dd]} ${took[floor]} ${took[reserved]}" \
            >>"$dir/rounds"
    done

    # One more run of each, for its peak memory and for where its time went.
    for tool in "${tools[@]}"; do
        reset
        MEASURE_TO=$dir/time run_tool "$tool"
        used=$(resources "$dir/time")
        read -r megabytes times <<<"$used"
        peak[$tool]=$megabytes
        spent[$tool]=$times
    done
    # On a small input the waiting would be lost under the 10 ms that these figures resolve.
    if ((size >= 100 << 20)); then
        note="$label, one more run each under /usr/bin/time:"
        for tool in trimlead dd; do
            read -r wall user system waited <<<"${spent[$tool]}"
            note+=" $tool $wall s wall = $user s user + $system s system + $waited s waiting;"
        done
        notes+=("${note%;}.")
    fi

    summary=$(summarize <"$dir/rounds")
    mapfile -t cells <<<"$summary"
    printf '| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s, %s, %s, %s, %s MiB |\n' \
        "$label" "$rounds" "${cells[@]}" "${peak[trimlead]}" "${peak[tail]}" "${peak[dd]}" \
        "${peak[floor]}" "${peak[reserved]}"
    rm -f "$dir"/out.* "$in"
done
echo
echo "Times are medians over the rounds. A ratio is the median of the rounds' own ratios, with" \
    "their first and third quartiles (Q1-Q3) beside it."
file_system=$(df --output=fstype "$dir" | tail -n 1)
ctype=$(locale 2>/dev/null | sed -n 's/^LC_CTYPE=//p' | tr -d '"')
echo "The copies went to $file_system; the tools ran in the caller's locale" \
    "(LC_CTYPE ${ctype:-unknown})."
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
