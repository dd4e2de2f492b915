#!/usr/bin/env bash
# The whole product in one go: builds, publishes a sample release holding the stand-in game,
# serves it with `mirask-release serve`, points a demo install folder at it and runs the real
# launcher under Wine. With a display you click Play; without one the demo clicks it, saves a
# screenshot of the window first and says where. It ends with the stand-in game started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target mirask-release
cmake --preset windows >/dev/null
cmake --build --preset windows --target mirask-launcher stand_in_game driver

demo=$root/demo
tool=$root/build/linux/release/mirask-release
prefix=$root/build/windows/wine
wine_run=$root/cmake/wine-run
rm -rf "$demo"
mkdir -p "$demo/build/data" "$demo/Game"

# A sample release: the stand-in game under both names, and some data.
cp build/windows/tests/stand_in_game.exe "$demo/build/mirask.exe"
cp build/windows/tests/stand_in_game.exe "$demo/build/miraskDebug.exe"
echo "Welcome to mirask." >"$demo/build/data/readme.txt"
head -c 3000000 /dev/urandom >"$demo/build/data/level 1.pak"
"$tool" publish "$demo/build" "$demo/store" --version 1

"$tool" serve "$demo/store" --port 0 >"$demo/serve.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; "$wine_run" "$prefix" --stop' EXIT
for _ in $(seq 100); do
  port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$demo/serve.log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "${port:-}" ] || { echo "the store server did not start:"; cat "$demo/serve.log"; exit 1; }
echo "store served on http://127.0.0.1:$port/"

cp build/windows/launcher/mirask-launcher.exe "$demo/Game/"
printf 'url=http://127.0.0.1:%s/\r\n' "$port" >"$demo/Game/launcher.cfg"

if [ -n "${DISPLAY:-}" ]; then
  echo "Click Play in the launcher window."
  "$wine_run" "$prefix" "$demo/Game/mirask-launcher.exe"
else
  "$wine_run" "$prefix" --start
  "$wine_run" "$prefix" "$demo/Game/mirask-launcher.exe" &
  launcher=$!
  "$wine_run" "$prefix" build/windows/tests/driver.exe wait-window 30000
  display=":$(cut -d' ' -f1 "$prefix.display")"
  import -display "$display" -window root -crop 560x260+0+0 "$demo/launcher.png"
  echo "screenshot of the launcher window: $demo/launcher.png"
  "$wine_run" "$prefix" build/windows/tests/driver.exe click play
  wait "$launcher"
fi

# The game writes its log just after the launcher has closed.
for _ in $(seq 100); do
  grep -q "mirask.exe" "$demo/Game/stand-in.log" 2>/dev/null && break
  sleep 0.1
done
if grep -q "mirask.exe" "$demo/Game/stand-in.log" 2>/dev/null; then
  echo "The launcher installed release 1 into $demo/Game and started the game:"
  cat "$demo/Game/stand-in.log"
else
  echo "The game was not started."
  exit 1
fi
