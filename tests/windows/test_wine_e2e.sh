#!/bin/bash
# The installed Windows program under Wine, end to end, as an operator would use it:
#
#   tests/windows/test_wine_e2e.sh [BUILD_DIR]          (scripts/test-windows runs it)
#
# In a private Wine prefix, dist/KORVANE-<version>-windows-x64-setup.exe is installed silently.
# A private PulseAudio server has a null sink whose monitor is the default source, so what is
# played into the sink is what Wine's default recording device delivers; a 120 BPM beat plays
# there. A settings file with auto-start and one UDP target on 127.0.0.1 is written to
# %APPDATA%\KORVANE\korvane.json, and the program runs on Xvfb under a window manager with a
# system tray (jwm); a UDP receiver of this test's own listens on 127.0.0.1:
#   - the receiver gets /bpm within 1 % of 120 and a steady /beat, recorded from that source;
#   - minimised, the window goes to the tray and the beats go on; a click on the icon brings
#     it back;
#   - a second launch, the window in the tray, brings the window back and ends with status 0,
#     the settings file as it was and the beats not doubled;
#   - STOP ends the ticks;
#   - the settings window lists the inputs and the loopback endpoints of the output devices
#     (WASAPI); each is chosen in turn with the keyboard and saved, so the settings file tells
#     what the list holds;
#   - START on a loopback endpoint, which Wine 8 cannot record, shows the "Audio error" box and
#     the program goes on;
#   - the Windows close (Alt+F4) writes the settings file in the program's own format, removes
#     the icon file from %TEMP% and ends the program with status 0 within a few seconds.
# Screenshots of the running main window, the device list and the error box are written to
# $KORVANE_WINE_SHOTS (default BUILD_DIR/wine-e2e). With KORVANE_LINUX_BIN naming a Linux build
# of the program (build/bin/korvane), the running main window is also shot on Linux under the
# same conditions (linux-main-running.png).
#
# KORVANE_WINE_KEEP=1 keeps the temporary folder (prefix, logs) for a look after a failure.
# Needs the packages scripts/test-windows installs. Everything else lives in a temporary folder
# that is removed at the end; every process started here is ended by its PID, and Wine's by
# `wineserver -k` of the private prefix. Prints "N passed, M failed"; exit status 0 on success.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build-mingw}
case $build in /*) ;; *) build=$repo/$build ;; esac
shots=${KORVANE_WINE_SHOTS:-$build/wine-e2e}

pass=0
fail=0
ok() { echo "PASS: $*"; pass=$((pass + 1)); }
bad() { echo "FAIL: $*"; fail=$((fail + 1)); }
die() { echo "test_wine_e2e: $*" >&2; exit 1; }
note() { echo "  $*"; }

for tool in wine wineboot wineserver winepath Xvfb jwm pulseaudio pactl paplay pacat xdotool xwininfo import \
  convert sox cc; do
  command -v "$tool" >/dev/null 2>&1 || die "'$tool' is missing (scripts/test-windows installs it)"
done
[ -f "$build/CMakeCache.txt" ] || die "$build is no build folder: run 'make windows' first"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
setup=$repo/dist/KORVANE-$version-windows-x64-setup.exe
[ -f "$setup" ] || die "the installer $setup is missing: run 'make windows' first"

work=$(mktemp -d /tmp/korvane-wine-e2e.XXXXXX)
pfx=$work/wine
pids=()
app_pid=
cleanup() {
  [ -d "$pfx" ] && WINEPREFIX=$pfx wineserver -k 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
  done
  if [ -n "${KORVANE_WINE_KEEP:-}" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 2' INT TERM
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
# wait_for SECONDS 'CONDITION': true once the shell condition holds, false after SECONDS
wait_for() {
  local end=$(( $(date +%s%N) + $1 * 1000000000 ))
  while ! eval "$2"; do
    [ "$(date +%s%N)" -lt "$end" ] || return 1
    sleep 0.1
  done
}
# On a failure the logs say why; they are shown once, at the end.
show_logs() {
  for f in "$work"/app.err "$work"/pulse.log "$work"/xvfb.log "$work"/install.log; do
    [ -s "$f" ] && { echo "--- $(basename "$f") (last lines)"; grep -v '^[[:space:]]*$' "$f" | tail -n 20; }
  done
}

# ---- display: Xvfb on a free display number
mkdir -p -m 700 "$work/run"
Xvfb -displayfd 3 -screen 0 1280x1000x24 -nolisten tcp -noreset 3>"$work/display" \
  </dev/null >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_for 10 '[ -s "$work/display" ]' || die "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$(cat "$work/display")
export XDG_RUNTIME_DIR=$work/run
# A window manager with a system tray (jwm, its panel at the bottom): Wine leaves the frames and
# the withdrawal of hidden windows to it, and docks tray icons in its tray.
cat >"$work/jwmrc" <<'EOF'
<?xml version="1.0"?>
<JWM>
  <Tray x="0" y="-1" height="28" autohide="off"><TaskList maxwidth="200"/><Dock/></Tray>
  <WindowStyle><Font>DejaVu Sans-10</Font></WindowStyle>
  <TrayStyle><Font>DejaVu Sans-10</Font></TrayStyle>
  <Desktops width="1" height="1"/>
  <FocusModel>click</FocusModel>
</JWM>
EOF
jwm -f "$work/jwmrc" </dev/null >"$work/jwm.log" 2>&1 &
pids+=($!)
wait_for 10 'xwininfo -root -tree 2>/dev/null | grep -q " 1280x28+0+972 "' ||
  die "jwm's panel did not appear: $(cat "$work/jwm.log")"

# ---- audio: a private PulseAudio server whose default source is the monitor of a null sink
mkdir -p -m 700 "$work/pulse"
env HOME="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" XDG_CONFIG_HOME="$work/pulse" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --realtime=no \
  --high-priority=no --log-target=file:"$work/pulse.log" \
  -L "module-native-protocol-unix socket=$work/pulse/sock auth-anonymous=1" \
  -L "module-null-sink sink_name=vsink rate=48000 channels=2 sink_properties=device.description=KORVANE-e2e-sink" \
  </dev/null >"$work/pulse.out" 2>&1 &
pids+=($!)
export PULSE_SERVER=unix:$work/pulse/sock PULSE_RUNTIME_PATH=$work/pulse/pulse \
  PULSE_COOKIE=$work/pulse/cookie
wait_for 10 'pactl info >/dev/null 2>&1' || die "PulseAudio did not start: $(cat "$work/pulse.out")"
pactl set-default-sink vsink
pactl set-default-source vsink.monitor
sink_name=KORVANE-e2e-sink

# ---- Wine: a fresh prefix, with no font folder but DejaVu's (see below)
# Qt 6.4's GDI font engine crashes under Wine on Debian's Noto Color Emoji (in
# QWindowsFontEngine::getCMap) once it needs a fallback font; Wine scans every folder fontconfig
# names, so fontconfig gets a configuration of DejaVu only, with a cache of its own.
cat >"$work/fonts.conf" <<EOF
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir><cachedir>$work/fccache</cachedir></fontconfig>
EOF
export FONTCONFIG_FILE=$work/fonts.conf
# No offers to download Wine's .NET and HTML engines, and no copies of the installer's
# Start-menu entry in this machine's menus; the prefix's links to the home folder point into
# the temporary folder.
export WINEPREFIX=$pfx WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export HOME=$work/home
mkdir -p "$HOME"
t=$(date +%s%N)
wineboot -i >"$work/wineboot.log" 2>&1 && wineserver -w || die "wineboot failed: $(tail "$work/wineboot.log")"
# The prefix has neither Segoe UI nor Consolas, and Wine's stand-in for Qt's fallback (Tahoma)
# is not installed: the labels would come out in a serif DejaVu face. Wine's font replacements
# give the program's families DejaVu's, as the Linux build has them.
cat >"$work/fonts.reg" <<'EOF'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Segoe UI"="DejaVu Sans"
"Consolas"="DejaVu Sans Mono"
EOF
wine regedit /S "$(winepath -w "$work/fonts.reg")" >/dev/null 2>&1 && wineserver -w
note "Wine prefix ready in $(ms_since "$t") ms on $DISPLAY"

# ---- install
t=$(date +%s%N)
wine "$setup" /S >"$work/install.log" 2>&1
rc=$?
wineserver -w
exe="$pfx/drive_c/Program Files/KORVANE/korvane.exe"
if [ $rc -eq 0 ] && [ -f "$exe" ]; then
  ok "the installer ran silently (/S, $(ms_since "$t") ms) and installed C:\\Program Files\\KORVANE\\korvane.exe"
else
  bad "installer: status $rc, korvane.exe $( [ -f "$exe" ] && echo present || echo missing)"
  show_logs
  die "cannot go on without the installed program"
fi

# ---- the OSC receiver, the settings file, the music
cc -O2 -Wall -o "$work/osc_listen" "$repo/tests/windows/osc_listen.c" || die "osc_listen did not build"
"$work/osc_listen" 900 >"$work/osc.log" 2>"$work/osc.err" &
pids+=($!)
wait_for 5 '[ -s "$work/osc.log" ]' || die "the OSC receiver did not start: $(cat "$work/osc.err")"
port=$(head -n 1 "$work/osc.log")

user_dir=$(find "$pfx/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n 1)
cfg_dir=$user_dir/AppData/Roaming/KORVANE
cfg=$cfg_dir/korvane.json
mkdir -p "$cfg_dir"
# No input named: the default input, which Wine takes from PulseAudio's default source.
printf '{"autostart": true, "targets": [{"name": "e2e", "ip": "127.0.0.1", "port": %s, "protocol": "udp"}]}\n' \
  "$port" >"$cfg"

"$repo/scripts/test-music" "$work/music.f32" 44100 240
sox -q -t raw -e floating-point -b 32 -c 1 -r 44100 "$work/music.f32" -b 16 "$work/music.wav"
rm -f "$work/music.f32"
# Four minutes, longer than the whole run.
paplay --client-name=e2e-music "$work/music.wav" </dev/null >"$work/paplay.log" 2>&1 &
pids+=($!)

# ---- launch
launch_ns=$(date +%s%N)
wine "$exe" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
pids+=($app_pid)
main_window() { xdotool search --onlyvisible --name '^KORVANE  v' 2>/dev/null | head -n 1; }
wait_for 60 '[ -n "$(main_window)" ]' || { show_logs; die "the main window did not appear"; }
wid=$(main_window)
note "main window $wid after $(ms_since "$launch_ns") ms: $(xwininfo -id "$wid" | sed -n 's/^ *-geometry //p')"

# diagnose: what the screen and the program's threads show, for a run that went wrong: a shot
# of the screen and the threads' stacks (winedbg; the offsets in korvane.exe are those of
# BUILD_DIR/bin/korvane.exe, which keeps its symbols) in the screenshot folder
diagnosed=
diagnose() {
  local wpid
  [ -n "$diagnosed" ] && return
  diagnosed=1
  mkdir -p "$shots"
  import -window root "$shots/wine-failure.png" 2>/dev/null && note "screen: $shots/wine-failure.png"
  note "windows shown: $(xdotool search --onlyvisible --name '.' 2>/dev/null |
    while read -r w; do printf '"%s" ' "$(xdotool getwindowname "$w" 2>/dev/null)"; done)"
  wpid=$(timeout 30 winedbg --command "info process" 2>/dev/null | awk "/'korvane.exe'/ { print \$1; exit }")
  [ -n "$wpid" ] && timeout 60 winedbg --command "bt all" "0x$wpid" >"$shots/wine-failure-threads.txt" 2>&1 &&
    note "threads: $shots/wine-failure-threads.txt"
}

# ---- tempo and beats
# beat_stats FROM [UNTIL]: "N MEAN SD MIN MAX" of the /beat intervals (ms) received in that time
beat_stats() {
  awk -v from="$1" -v until="${2:-9e18}" '$2 == "/beat" && $1 >= from && $1 <= until {
      if (p) { d = ($1 - p) * 1000; n++; s += d; ss += d * d; if (mn == "" || d < mn) mn = d; if (d > mx) mx = d }
      p = $1 }
    END { if (n < 2) { print "0 0 0 0 0"; exit }
          m = s / n; v = ss / n - m * m; printf "%d %.2f %.2f %.1f %.1f\n", n, m, sqrt(v > 0 ? v : 0), mn, mx }' \
    "$work/osc.log"
}
first_bpm() { grep -m 1 ' /bpm ' "$work/osc.log"; }
if wait_for 60 '[ -n "$(first_bpm)" ]'; then
  first=$(first_bpm | cut -d ' ' -f 1)
  first_ms=$(awk -v a="$first" -v l="$launch_ns" 'BEGIN { printf "%d", (a - l / 1e9) * 1000 }')
  note "first /bpm $(first_bpm | cut -d ' ' -f 4) after ${first_ms} ms from launch"
  sleep 20
  import -window "$wid" "$work/main-running.png"
  bpms=$(awk '$2 == "/bpm" { printf "%s ", $4 }' "$work/osc.log")
  if awk -v v="$bpms" 'BEGIN { n = split(v, a, " "); for (i = 1; i <= n; i++) if (a[i] < 118.8 || a[i] > 121.2) exit 1; exit n == 0 }'; then
    ok "every /bpm within 1 % of 120: $bpms"
  else
    bad "/bpm values: $bpms"
  fi
  # The beat intervals from the first /bpm on.
  read -r n_beats mean sd mn mx < <(beat_stats "$first")
  note "/beat intervals: $n_beats, mean $mean ms, standard deviation $sd ms, from $mn to $mx ms"
  if awk -v n="$n_beats" -v m="$mean" -v s="$sd" 'BEGIN { exit !(n >= 35 && m > 495 && m < 505 && s < 15) }'; then
    ok "steady /beat: $n_beats intervals, mean $mean ms (120 BPM = 500 ms), spread $sd ms"
  else
    bad "/beat intervals: $n_beats, mean $mean ms, spread $sd ms"
  fi
else
  bad "no /bpm within 60 s of launch"
  diagnose
fi
# What the program records from: PulseAudio's default source, the null sink's monitor.
monitor_index=$(pactl list short sources | awk '$2 == "vsink.monitor" { print $1 }')
if pactl list source-outputs | awk -v want="$monitor_index" '
     /^Source Output/ { src = "" } /^[[:space:]]*Source: / { src = $2 }
     /application.process.binary = "wine64"|application.name = "KORVANE"/ && src == want { found = 1 }
     END { exit !found }'; then
  ok "the program records from the default source, the monitor of the null sink"
else
  bad "no recording stream of the program on vsink.monitor: $(pactl list source-outputs | grep -E 'Source:|application' | tr '\n' ' ')"
fi
icon_files() { find "$user_dir" -name 'korvane-*.ico' 2>/dev/null; }
if [ -n "$(icon_files)" ]; then
  ok "the window icon file is in %TEMP%: $(icon_files | sed "s|^$pfx/drive_c/||")"
else
  bad "no korvane-*.ico in the user's folders"
fi

# ---- tray mode: minimised, the window goes to the tray while the beats go on; a click on the
# icon brings it back
tray_icon() {  # the centre "X Y" of the icon Wine's explorer docked in the panel's tray
  xwininfo -root -tree 2>/dev/null | awk '/\("explorer.exe" "explorer.exe"\)/ {
    split($(NF - 1), g, /[x+]/); split($NF, a, /\+/)
    if (g[1] >= 8 && g[1] <= 64 && g[2] >= 8 && g[2] <= 64) { print a[2] + int(g[1] / 2), a[3] + int(g[2] / 2); exit } }'
}
mapped() { xwininfo -id "$wid" 2>/dev/null | grep -q 'Map State: IsViewable'; }
xdotool windowminimize "$wid"
if wait_for 10 '! mapped && [ -n "$(tray_icon)" ]'; then
  beats_then=$(grep -c ' /beat ' "$work/osc.log")
  sleep 3
  beats_tray=$(( $(grep -c ' /beat ' "$work/osc.log") - beats_then ))
  [ "$beats_tray" -ge 5 ] && ok "minimised: the window went to the tray, $beats_tray /beat in 3 s there" ||
    bad "in the tray the beats stopped ($beats_tray in 3 s)"
  xdotool mousemove $(tray_icon) click 1
  wait_for 10 'mapped' && ok "a click on the tray icon brought the window back" ||
    bad "the window did not come back from the tray"
else
  bad "minimised, the window is $(mapped && echo still shown || echo hidden) and the tray icon $( [ -n "$(tray_icon)" ] && echo is there || echo is missing)"
  mapped || xdotool windowmap "$wid"
fi
sleep 1

# ---- a second launch hands over to the running program: its window comes out of the tray, the
# launch ends with status 0 and writes nothing, and one program sends the beats
xdotool windowminimize "$wid"
if wait_for 10 '! mapped && [ -n "$(tray_icon)" ]'; then
  cfg_sum=$(md5sum <"$cfg")
  second_ns=$(date +%s%N)
  timeout 60 wine "$exe" >"$work/second.out" 2>"$work/second.err"
  rc=$?
  second_ms=$(ms_since "$second_ns")
  [ $rc -eq 0 ] && ok "a second launch ended with status 0 after $second_ms ms" ||
    bad "a second launch: status $rc after $second_ms ms: $(cat "$work/second.err")"
  wait_for 10 'mapped' && ok "the second launch brought the window back from the tray" ||
    bad "after the second launch the window is still hidden"
  windows=$(xdotool search --onlyvisible --name '^KORVANE  v' 2>/dev/null | wc -l)
  [ "$windows" -eq 1 ] && ok "one main window on screen" || bad "$windows main windows on screen"
  [ "$(md5sum <"$cfg")" = "$cfg_sum" ] && ok "the settings file is as it was" ||
    bad "the second launch changed the settings file"
  beats_then=$(grep -c ' /beat ' "$work/osc.log")
  sleep 3
  beats_after=$(( $(grep -c ' /beat ' "$work/osc.log") - beats_then ))
  [ "$beats_after" -ge 5 ] && [ "$beats_after" -le 8 ] &&
    ok "one beat stream: $beats_after /beat in 3 s at 120 BPM" ||
    bad "$beats_after /beat in 3 s at 120 BPM after the second launch"
else
  bad "minimised again, the window did not go to the tray"
  mapped || xdotool windowmap "$wid"
fi
sleep 1

# ---- STOP: the button is found by its colour in the top bar, so the click follows the layout
# colour_box WINDOW COLOUR [CROP]: "X Y W H", the box around the pixels of COLOUR in the part
# CROP (an ImageMagick geometry; default the top bar) of a capture of WINDOW
colour_box() {
  local shot=$work/capture.png box
  import -window "$1" "$shot" 2>/dev/null || return 1
  box=$(convert "$shot" -crop "${3:-10000x40+0+0}" +repage -fill black +opaque "$2" \
        -format '%@' info: 2>/dev/null)
  case $box in 0x0*|'') return 1 ;; esac
  awk -v b="$box" 'BEGIN { split(b, a, /[x+]/); print a[3], a[4], a[1], a[2] }'
}
# button WINDOW COLOUR: the centre "X Y" of the top bar's button of that colour
button() {
  local x y w h
  read -r x y w h < <(colour_box "$1" "$2") || return 1
  echo $((x + w / 2)) $((y + h / 2))
}
GREEN='#00d4aa'
ACCENT='#e94560'
if xy=$(button "$wid" "$ACCENT"); then
  xdotool mousemove --window "$wid" $xy click 1
  wait_for 5 'button "$wid" "$GREEN" >/dev/null'
  beats_then=$(grep -c ' /beat ' "$work/osc.log")
  sleep 2
  if [ "$(grep -c ' /beat ' "$work/osc.log")" = "$beats_then" ] && button "$wid" "$GREEN" >/dev/null; then
    ok "STOP: the button turned to START and no /beat came in the 2 s after"
  else
    bad "STOP did not end the ticks"
  fi
else
  bad "no STOP button in the running window"
fi

# ---- the settings window's device list, read through the settings file
settings_window() { xdotool search --onlyvisible --name '^Settings$' 2>/dev/null | head -n 1; }
open_settings() {
  xdotool mousemove --window "$wid" 58 19 click 1
  wait_for 10 '[ -n "$(settings_window)" ]' || return 1
  sleep 0.5
}
# device_arrow WINDOW: the centre "X Y" of the device box's arrow button: the first block, from
# the left, at least 10 px wide and high of the buttons' colour in the window's first row (the
# section's frame around it is 1 px thin)
device_arrow() {
  import -window "$1" "$work/settings.png" 2>/dev/null || return 1
  convert "$work/settings.png" -crop 600x70+0+0 +repage -fill black +opaque '#0f3460' \
    -fill white -opaque '#0f3460' txt:- | awk -v min=10 '
    NR > 1 && /#FFFFFF/ { split($1, p, /[,:]/); n[p[1]]++; sy[p[1]] += p[2]; if (p[1] > w) w = p[1] }
    END {
      for (x = 0; x <= w + 1; x++) {
        if (n[x] >= min) { if (start == "") start = x; last = x; continue }
        if (start != "" && last - start + 1 >= min) {
          for (c = start; c <= last; c++) { k += n[c]; s += sy[c] }
          print int((start + last) / 2), int(s / k); exit
        }
        start = ""
      }
      exit 1
    }'
}
# open_device_list: the settings window open and its device list unfolded by a click on the
# arrow; the list then has the keyboard (with no window manager, a window that was not clicked
# or given the X focus gets no keys)
open_device_list() {
  local swid xy
  open_settings || return 1
  swid=$(settings_window)
  xy=$(device_arrow "$swid") || return 1
  xdotool mousemove --window "$swid" $xy click 1
  sleep 0.5
}
inode() { stat -c %i "$cfg" 2>/dev/null; }
# choose_device K: the K-th entry of the device list (from 0) chosen with the arrow keys and
# Enter, then saved with Enter; prints "index|loopback|name" as the settings file then holds it
choose_device() {
  local before
  open_device_list || return 1
  before=$(inode)
  xdotool key Home
  for _ in $(seq "$1"); do xdotool key Down; done
  xdotool key Return
  sleep 0.3
  xdotool key Return
  wait_for 10 '[ "$(inode)" != "$before" ]' || return 1
  wait_for 10 '[ -z "$(settings_window)" ]' || return 1
  tr -d '\r' <"$cfg" | awk -F': ' '
    /^  "audio_device_index"/ { i = $2; sub(/,$/, "", i) }
    /^  "audio_device_name"/ { n = $2; sub(/,$/, "", n); gsub(/^"|"$/, "", n) }
    /^  "audio_loopback"/ { l = $2; sub(/,$/, "", l) }
    END { print i "|" l "|" n }'
}
entries=()
for k in $(seq 0 15); do
  e=$(choose_device "$k") || { bad "the settings window did not save entry $k"; break; }
  [ ${#entries[@]} -gt 0 ] && [ "$e" = "${entries[-1]}" ] && break  # past the end of the list
  entries+=("$e")
done
note "the device list as saved:"
for e in "${entries[@]}"; do
  IFS='|' read -r i l n <<<"$e"
  [ "$l" = true ] && note "  [L] $n" || note "  [$i] $n"
done
inputs=$(printf '%s\n' "${entries[@]}" | awk -F'|' '$2 == "false"' | wc -l)
loopbacks=$(printf '%s\n' "${entries[@]}" | awk -F'|' '$2 == "true"')
if printf '%s\n' "${entries[@]}" | grep -qx "[0-9]*|false|Monitor of $sink_name"; then
  ok "the inputs ($inputs) include 'Monitor of $sink_name'"
else
  bad "no input 'Monitor of $sink_name' in the list"
fi
if printf '%s\n' "$loopbacks" | grep -qx -- "-1|true|$sink_name"; then
  ok "the loopback endpoints follow the inputs and include the null sink: $(printf '%s\n' "$loopbacks" | cut -d'|' -f3 | paste -sd ',')"
else
  bad "no loopback endpoint '$sink_name' in the list: ${entries[*]}"
fi
# A shot of the open list, for the eye.
if open_device_list; then
  import -window root "$work/settings-devices.png"
  xdotool key Escape Escape
  wait_for 5 '[ -z "$(settings_window)" ]'
fi

# ---- START on the loopback endpoint: Wine 8 cannot record it
k=0
for e in "${entries[@]}"; do [ "$e" = "-1|true|$sink_name" ] && break; k=$((k + 1)); done
if [ "$k" -lt ${#entries[@]} ] && [ "$(choose_device "$k")" = "-1|true|$sink_name" ] &&
   xy=$(button "$wid" "$GREEN"); then
  xdotool mousemove --window "$wid" $xy click 1
  error_box() { xdotool search --onlyvisible --name '^Audio error$' 2>/dev/null | head -n 1; }
  if wait_for 15 '[ -n "$(error_box)" ]'; then
    ebox=$(error_box)
    sleep 0.5
    import -window "$ebox" "$work/audio-error.png"
    sleep 2
    if kill -0 "$app_pid" 2>/dev/null && [ -n "$(main_window)" ]; then
      ok "START on the loopback endpoint showed the 'Audio error' box and the program runs on"
    else
      bad "the program ended with the 'Audio error' box"
    fi
    # OK, the box's default button, with Enter
    xdotool windowfocus "$ebox"
    sleep 0.3
    xdotool key Return
    if wait_for 5 '[ -z "$(error_box)" ]' && kill -0 "$app_pid" 2>/dev/null &&
       button "$wid" "$GREEN" >/dev/null; then
      ok "the box closed with its OK; the program is stopped and still runs"
    else
      bad "after the box: box $(error_box), program $(kill -0 "$app_pid" 2>/dev/null && echo running || echo gone)"
    fi
  else
    bad "no 'Audio error' box within 15 s of START on the loopback endpoint"
    diagnose
  fi
else
  bad "could not choose the loopback endpoint '$sink_name' and press START"
fi

# ---- the Windows close
rm -f "$cfg"
xdotool windowfocus "$wid"
sleep 0.3
t=$(date +%s%N)
xdotool key --clearmodifiers alt+F4
if wait_for 5 '! kill -0 "$app_pid" 2>/dev/null || [ "$(ps -o stat= -p "$app_pid")" = Z ]'; then
  wait "$app_pid"
  rc=$?
  took=$(ms_since "$t")
  [ $rc -eq 0 ] && ok "Alt+F4 ended the program with status 0 in $took ms" ||
    bad "Alt+F4 ended the program with status $rc"
else
  bad "the program did not end within 5 s of Alt+F4"
  diagnose
fi
app_pid=
if [ -f "$cfg" ] && [ "$(head -c 3 "$cfg" | od -An -tx1 | tr -d ' ')" = 7b0d0a ] &&
   tr -d '\r' <"$cfg" | grep -qx '  "audio_loopback": true,' &&
   tr -d '\r' <"$cfg" | grep -qx "  \"audio_device_name\": \"$sink_name\","; then
  ok "the close wrote the settings file: pretty-printed with CR LF, the chosen endpoint in it"
else
  bad "settings file after the close: $( [ -f "$cfg" ] && head -c 200 "$cfg" || echo missing)"
fi
[ -z "$(icon_files)" ] && ok "the icon file in %TEMP% is gone" || bad "left behind: $(icon_files)"

# ---- screenshots, and the same main window of the Linux build for comparison
mkdir -p "$shots"
for f in main-running settings-devices audio-error; do
  [ -f "$work/$f.png" ] && cp "$work/$f.png" "$shots/wine-$f.png" && note "screenshot: $shots/wine-$f.png"
done
if [ -n "${KORVANE_LINUX_BIN:-}" ]; then
  # The same settings, audio and receiver, the same wait after the first /bpm; the desktop's
  # own fonts, as a Linux user has them. The input is ALSA's "pulse" device, PulseAudio's
  # default source, named so that a JACK server of someone else's is not taken instead.
  mkdir -p "$work/linux/.config/KORVANE"
  printf '{"audio_device_name": "pulse", "autostart": true, "targets": [{"name": "e2e", "ip": "127.0.0.1", "port": %s, "protocol": "udp"}]}\n' \
    "$port" >"$work/linux/.config/KORVANE/korvane.json"
  seen=$(grep -c ' /bpm ' "$work/osc.log")
  t=$(date +%s%N)
  env -u FONTCONFIG_FILE HOME="$work/linux" QT_QPA_PLATFORM=xcb JACK_NO_START_SERVER=1 \
    DBUS_SESSION_BUS_ADDRESS=unix:path=$work/run/no-such-bus "$KORVANE_LINUX_BIN" \
    >"$work/linux.out" 2>&1 &
  linux_pid=$!
  pids+=($linux_pid)
  if wait_for 60 '[ "$(grep -c " /bpm " "$work/osc.log")" -gt "$seen" ]'; then
    note "Linux build: first /bpm $(grep ' /bpm ' "$work/osc.log" | tail -n 1 | cut -d ' ' -f 4) after $(ms_since "$t") ms from launch"
    lfirst=$(grep ' /bpm ' "$work/osc.log" | tail -n 1 | cut -d ' ' -f 1)
    sleep 20
    read -r n_beats mean sd mn mx < <(beat_stats "$lfirst")
    note "Linux build: /beat intervals: $n_beats, mean $mean ms, standard deviation $sd ms, from $mn to $mx ms"
    lwid=$(main_window)
    [ -n "$lwid" ] && import -window "$lwid" "$shots/linux-main-running.png" &&
      note "screenshot: $shots/linux-main-running.png"
  else
    note "Linux build: no /bpm within 60 s; windows shown: $(xdotool search --onlyvisible --name '.' 2>/dev/null |
      while read -r w; do printf '"%s" ' "$(xdotool getwindowname "$w" 2>/dev/null)"; done)"
    import -window root "$shots/linux-failure.png" 2>/dev/null && note "screen: $shots/linux-failure.png"
  fi
  kill -TERM "$linux_pid" 2>/dev/null
  wait "$linux_pid" 2>/dev/null
fi

[ $fail -gt 0 ] && show_logs
echo "$pass passed, $fail failed"
[ $fail -eq 0 ]
