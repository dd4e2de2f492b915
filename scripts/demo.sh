#!/usr/bin/env bash
# The whole product in one go: builds the optimised programs, publishes a sample release holding
# the stand-in game, serves it with `mirask-release serve` (slowed down, so the download can be
# seen), points a demo install folder at it and runs the real launcher in Wine's virtual
# desktop. With a display you click Play; without one the demo clicks it and saves three
# screenshots. It ends with the stand-in game started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/deps.sh
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target mirask-release
cmake --preset windows >/dev/null
cmake --build --preset windows --target mirask-launcher stand_in_game driver

demo=$root/demo
tool=$root/build/linux-release/release/mirask-release
# A prefix of the demo's own: its programs run in a virtual desktop, the tests' do not.
prefix=$root/build/windows/demo-wine
desktop=560x300
wine_run=$root/cmake/wine-run
rm -rf "$demo"
mkdir -p "$demo/build/data" "$demo/Game"

# A sample release: the stand-in game under both names, and some data, one file large enough
# for its download to be seen at the rate below.
cp build/windows/tests/stand_in_game.exe "$demo/build/mirask.exe"
cp build/windows/tests/stand_in_game.exe "$demo/build/miraskDebug.exe"
echo "Welcome to mirask." >"$demo/build/data/readme.txt"
head -c 30000000 /dev/urandom >"$demo/build/data/level 1.pak"
"$tool" publish "$demo/build" "$demo/store" --version 1

"$tool" serve "$demo/store" --port 0 >"$demo/serve.log" 2>&1 &
server=$!
throttle=
trap 'kill $server $throttle 2>/dev/null; "$wine_run" "$prefix" --stop' EXIT
for _ in $(seq 100); do
  port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$demo/serve.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "${port:-}" ] || { echo "the store server did not start:"; cat "$demo/serve.log"; exit 1; }
echo "store served on http://127.0.0.1:$port/"
# The launcher reaches it through a relay that sends 6 MB a second.
coproc relay { exec python3 bench/throttle.py "$port" 6000000; }
throttle=$relay_PID
read -r slow_port <&"${relay[0]}"
echo "the launcher downloads from http://127.0.0.1:$slow_port/ (6 MB/s)"

cp build/windows/launcher/mirask-launcher.exe "$demo/Game/"
printf 'url=http://127.0.0.1:%s/\r\n' "$slow_port" >"$demo/Game/launcher.cfg"
echo 4000 >"$demo/Game/stand-in-show.txt"  # the stand-in shows its window for 4 s

# Wine's virtual desktop draws the window's caption and frame, as Windows does.
"$wine_run" "$prefix" --start
"$wine_run" "$prefix" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
"$wine_run" "$prefix" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$desktop" /f >/dev/null
"$wine_run" "$prefix" --stop  # the desktop takes its size when the prefix starts again

if [ -n "${DISPLAY:-}" ]; then
  echo "Click Play in the launcher window."
  "$wine_run" "$prefix" "$demo/Game/mirask-launcher.exe"
else
  driver() { "$wine_run" "$prefix" build/windows/tests/driver.exe "$@"; }
  "$wine_run" "$prefix" --start
  "$wine_run" "$prefix" "$demo/Game/mirask-launcher.exe" &
  launcher=$!
  driver wait-window 30000
  display=":$(cut -d' ' -f1 "$prefix.display")"
  shot() {
    sleep 0.5  # let the window paint what changed
    import -display "$display" -window root -crop "$desktop+0+0" +repage "$demo/$1"
    echo "screenshot: $demo/$1"
  }
  shot 1-opened.png
  driver click play
  driver wait-status "level 1.pak" 30000
  shot 2-downloading.png
  wait "$launcher"
fi

# The game writes its log just after the launcher has closed.
for _ in $(seq 100); do
  grep -q "mirask.exe" "$demo/Game/stand-in.log" 2>/dev/null && break
  sleep 0.1
done
[ -n "${DISPLAY:-}" ] || { sleep 1; shot 3-game-started.png; }
if grep -q "mirask.exe" "$demo/Game/stand-in.log" 2>/dev/null; then
  echo "The launcher installed release 1 into $demo/Game and started the game:"
  cat "$demo/Game/stand-in.log"
else
  echo "The game was not started."
  exit 1
fi
