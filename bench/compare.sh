#!/usr/bin/env bash
# Times trimlead against `tail -c +2` and `dd ... skip=1` on cached inputs of 4 KiB, 100 MiB and
# 1 GiB: median wall time over runs taken in alternation, peak memory, and the ratios.
# Usage: bench/compare.sh [path/to/trimlead]
#   RUNS_SCALE=N multiplies the number of runs; SIZES="1GiB" picks among 4KiB, 100MiB and 1GiB.
set -euo pipefail

bin=$(realpath "${1:-build/trimlead}")
scale=${RUNS_SCALE:-1}
sizes=${SIZES:-4KiB 100MiB 1GiB}
for tool in /usr/bin/time tail dd; do
    command -v "$tool" >/dev/null || { echo "compare.sh: $tool is needed" >&2; exit 1; }
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/trimlead-bench-XXXXXX")
trap 'rm -rf "$dir"' EXIT

# Runs one tool on $2 into $3, its text thrown away; with MEASURE_MEMORY set, the command is
# wrapped in /usr/bin/time -v so that the peak memory can be read.
run_tool() {
    local tool=$1 in=$2 out=$3 prefix=()
    [ -n "${MEASURE_MEMORY:-}" ] && prefix=(/usr/bin/time -v -o "$dir/time")
    case $tool in
        trimlead) "${prefix[@]}" "$bin" "$in" "$out" >/dev/null ;;
        tail) "${prefix[@]}" tail -c +2 "$in" >"$out" ;;
        dd) "${prefix[@]}" dd if="$in" of="$out" bs=1M iflag=skip_bytes skip=1 status=none ;;
    esac
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ms() { awk -v us="$1" 'BEGIN { printf "%.2f ms", us / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

printf '| input | runs | trimlead | tail -c +2 | dd bs=1M | trimlead / tail | trimlead / dd | peak memory: trimlead, tail, dd |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for row in "4KiB 4096 301" "100MiB $((100 << 20)) 15" "1GiB $((1 << 30)) 9"; do
    read -r label size runs <<<"$row"
    [[ " $sizes " == *" $label "* ]] || continue
    runs=$((runs * scale))
    in=$dir/in.zip
    head -c "$size" /dev/urandom >"$in"
    cat "$in" >/dev/null
    declare -A times=() peak=()
    for tool in trimlead tail dd; do
        : >"$dir/$tool.times"
        MEASURE_MEMORY=1 run_tool "$tool" "$in" "$dir/out.$tool"
        peak[$tool]=$(awk -F': ' '/Maximum resident/ { printf "%.1f", $2 / 1024 }' "$dir/time")
        cmp -s <(tail -c +2 "$in") "$dir/out.$tool" || { echo "$tool wrote a wrong copy" >&2; exit 1; }
        rm -f "$dir/out.$tool"
    done
    for ((r = 0; r < runs; r++)); do
        for tool in trimlead tail dd; do
            start=$EPOCHREALTIME
            run_tool "$tool" "$in" "$dir/out.$tool"
            end=$EPOCHREALTIME
            # Removed before its pages are written back, so no copy waits for another's disk writes.
            rm -f "$dir/out.$tool"
            echo "$(( (${end/./} - ${start/./}) ))" >>"$dir/$tool.times"
        done
    done
    for tool in trimlead tail dd; do
        times[$tool]=$(median <"$dir/$tool.times")
    done
    printf '| %s | %d | %s | %s | %s | %s | %s | %s, %s, %s MiB |\n' "$label" "$runs" \
        "$(ms "${times[trimlead]}")" "$(ms "${times[tail]}")" "$(ms "${times[dd]}")" \
        "$(ratio "${times[trimlead]}" "${times[tail]}")" "$(ratio "${times[trimlead]}" "${times[dd]}")" \
        "${peak[trimlead]}" "${peak[tail]}" "${peak[dd]}"
    rm -f "$in"
done
