#!/bin/sh

# Runs pw.x on every input dft_inp/inp.N in its own directory dft_out/out.N and
# appends the result records of each successful run to kirun.train.
# A run whose records were appended is marked by dft_out/out.N/APPENDED and is
# skipped when the script is started again. The records of a run, once
# checked, are kept in dft_out/out.N/RECORD and appended whole and once: the
# length of kirun.train before the append is kept in dft_out/out.N/APPENDING,
# and a start after an append that was cut short takes kirun.train back to it
# and appends again. A failed run is named on standard error, and the script
# then ends with status 1.

touch kirun.train || exit 1

mkdir -p dft_out || exit 1
cd    dft_out || exit 1

OMP_NUM_THREADS=1
export OMP_NUM_THREADS

# A complete record: a head line with N >= 1 atoms, N + 4 lines in all.
complete()
{
  read n rest < "$1" || return 1
  case "$n" in
    ''|*[!0-9]*) return 1 ;;
  esac
  [ "$n" -ge 1 ] && [ "$(wc -l < "$1")" -eq "$(expr "$n" + 4)" ]
}

# The length of the file $1 in bytes.
length()
{
  echo $(($(wc -c < "$1")))
}

# Appends RECORD to the data file $1, whole and once (in a run directory).
append()
{
  if [ ! -e APPENDING ]
  then
    echo "$(length "$1") $(length RECORD)" > APPENDING.new && mv APPENDING.new APPENDING || return 1
  fi
  read before size rest < APPENDING || return 1
  case "$before:$size" in
    *[!0-9:]*|:*|*:) return 1 ;;
  esac
  now=$(length "$1")
  if [ "$now" -eq $((before + size)) ] && tail -c "$size" "$1" | cmp -s - RECORD
  then
    :
  elif [ "$now" -ge "$before" ] && [ "$now" -lt $((before + size)) ]
  then
    dd if=/dev/null of="$1" bs=1 seek="$before" 2> /dev/null || return 1
    cat RECORD >> "$1" || return 1
  else
    echo "dft_run.sh: ${1#../../} has changed since an append was cut short in $(pwd)." 1>&2
    return 1
  fi
  mv APPENDING APPENDED
}

# Runs the input $1 in out.$1 and appends its records (in a subshell).
run()
{
  mkdir -p out.$1 && cd out.$1 || return 1
  if [ ! -e RECORD ]
  then
    rm -rf *.kirun tmpdir/*.kirun
    cp ../../dft_inp/inp.$1 PW.inp || return 1
    mpirun -n 2 pw.x -in PW.inp 1> PW.out 2> PW.err
    rc=$?
    rm -rf *.save tmpdir/*.save
    [ $rc -eq 0 ] || return 1
    set --
    for f in *.kirun tmpdir/*.kirun
    do
      if [ -e "$f" ]
      then
        complete "$f" || return 1
        set -- "$@" "$f"
      fi
    done
    [ $# -ge 1 ] || return 1
    cat "$@" > RECORD.new && mv RECORD.new RECORD || return 1
  fi
  append ../../kirun.train
}

failed=0
for i in $(seq 3)
do
  if [ ! -e out.${i}/APPENDED ]
  then
    if ! ( run ${i} )
    then
      echo "dft_run.sh: the run dft_out/out.${i} failed." 1>&2
      failed=1
    fi
  fi
done

exit $failed
