#!/usr/bin/env bash
# The real program on a display of its own with the fake camera:
#   window_test.sh first_start|on_top|zoom_pan|single_instance|unplug|no_camera|restore|long_name
#                  |tooltips|menu_key|large_font|tall_picture
# The fake camera draws a white ball on black, so pure white means "picture shown"
# and the status text (light grey, never pure white) means "text shown".
source "$(dirname "$0")/window_harness.sh"

BAR=36
CAM_SPEC="Fake Cam:/dev/fakecam0:1280x720@30/YUY2"

video_region() {
  gm_client_rect
  echo "${GM_CW}x$((GM_CH - BAR))+${GM_CX}+$((GM_CY + BAR))"
}

ball_box() {  # the ball's box in the video area of a new shot
  gm_screenshot ball
  gm_bright_box ball "$(video_region)" 90
}
has_picture() { [[ $(ball_box) != 0x0* ]]; }

# Text only: something light inside the video area, nothing pure white.
has_text_only() {
  gm_screenshot text
  local region
  region=$(video_region)
  [[ $(gm_bright_box text "$region" 90) == 0x0* && $(gm_bright_box text "$region" 50) != 0x0* ]]
}

# The text's box ends 8 pixels above the middle of the video area and is centred.
check_text_placement() {
  gm_client_rect
  local box w h x y mid
  box=$(gm_bright_box text "$(video_region)" 50)
  IFS='x+' read -r w h x y <<<"$box"
  mid=$(((GM_CH - BAR) / 2))
  ((y + h <= mid - 8 + 1 && y + h >= mid - 8 - 6)) || gm_fail "text box $box not above the middle $mid"
  local centre=$((x + w / 2))
  ((centre >= GM_CW / 2 - 3 && centre <= GM_CW / 2 + 3)) || gm_fail "text box $box not centred"
}

# Keys go to the focused window: wait until the window manager has given it the focus.
is_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$GM_WIN" ]; }
activate() {
  timeout 10 xdotool windowactivate --sync "$GM_WIN" >/dev/null 2>&1 || true
  gm_wait 30 is_active || gm_fail "the window did not get the focus"
  sleep 0.2
}

test_first_start() {
  gm_start_desktop
  gm_cameras "$CAM_SPEC"
  gm_start_app
  gm_client_rect
  [ "$GM_CW" -eq 640 ] && [ "$GM_CH" -eq 396 ] || gm_fail "client ${GM_CW}x${GM_CH}, want 640x396"
  gm_frame_extents
  local work wx wy ww wh
  work=$(xprop -root _NET_WORKAREA | sed 's/.*= //; s/,//g')
  read -r wx wy ww wh _ <<<"$work"
  local ow=$((GM_CW + GM_FL + GM_FR)) oh=$((GM_CH + GM_FT + GM_FB))
  local left=$((GM_CX - GM_FL)) top=$((GM_CY - GM_FT))
  local want_left=$((wx + (ww - ow) / 2)) want_top=$((wy + (wh - oh) / 2))
  ((left >= want_left - 1 && left <= want_left + 1 && top >= want_top - 1 && top <= want_top + 1)) ||
    gm_fail "outer at $left,$top, want $want_left,$want_top"

  gm_wait 50 has_picture || gm_fail "no picture"
  gm_screenshot bar
  local bar_mean
  bar_mean=$(gm_mean bar "${GM_CW}x$((BAR - 4))+${GM_CX}+$((GM_CY + 2))")
  awk -v m="$bar_mean" 'BEGIN { exit !(m > 0.5) }' || gm_fail "the bar is not painted ($bar_mean)"

  # Maximised, the 16:9 picture is letterboxed: black bands above and below it that
  # the ball never enters.
  gm_client_rect
  gm_click $((GM_CX + GM_CW / 2)) $((GM_CY - GM_FT / 2)) --repeat 2 --delay 80 1
  gm_wait 50 sh -c "xprop -id $GM_WIN _NET_WM_STATE | grep -q MAXIMIZED_VERT" || gm_fail "not maximised"
  sleep 0.5
  gm_client_rect
  local vh=$((GM_CH - BAR))
  local ph=$(((GM_CW * 720 + 640) / 1280))
  ((vh - ph >= 20)) || gm_fail "maximised video area ${GM_CW}x$vh leaves no bands"
  local pt=$(((vh - ph + 1) / 2))
  local seen=0 box w h x y
  for _ in $(seq 10); do
    gm_screenshot max
    box=$(gm_bright_box max "${GM_CW}x${vh}+${GM_CX}+$((GM_CY + BAR))" 20)
    if [[ $box != 0x0* ]]; then
      IFS='x+' read -r w h x y <<<"$box"
      ((y >= pt - 1 && y + h <= pt + ph + 1)) || gm_fail "picture pixels $box outside rows $pt..$((pt + ph))"
      seen=1
    fi
    sleep 0.15
  done
  [ "$seen" -eq 1 ] || gm_fail "no picture while maximised"
}

test_on_top() {
  gm_start_desktop
  gm_cameras "$CAM_SPEC"
  gm_start_app
  xprop -id "$GM_WIN" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE || gm_fail "not above at start"
  activate
  xdotool key ctrl+t
  gm_wait 30 sh -c "! xprop -id $GM_WIN _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE" ||
    gm_fail "Ctrl+T did not clear the above state"
  gm_wait 30 sh -c "grep -q '^on_top=0' '$XDG_CONFIG_HOME/Glimmora/settings.txt'" || gm_fail "on_top=0 not saved"
  xdotool key ctrl+t
  gm_wait 30 sh -c "xprop -id $GM_WIN _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE" ||
    gm_fail "Ctrl+T did not set the above state again"
}

wait_setting() {  # key value
  gm_wait 40 sh -c "grep -qx '$1=$2' '$XDG_CONFIG_HOME/Glimmora/settings.txt'" ||
    gm_fail "$1 is $(gm_setting "$1"), want $2"
}

test_zoom_pan() {
  gm_start_desktop
  gm_cameras "$CAM_SPEC"
  gm_start_app
  gm_wait 50 has_picture || gm_fail "no picture"
  activate
  gm_client_rect
  local mx=$((GM_CX + GM_CW / 2)) my=$((GM_CY + BAR + (GM_CH - BAR) / 2))
  # The wheel over the bar does nothing; over the picture one notch is 125%.
  gm_click "$mx" $((GM_CY + BAR / 2)) 4
  gm_click "$mx" "$my" 4
  wait_setting zoom 1.250000
  wait_setting center_x 0.500000
  # A drag to the right moves the picture with the mouse: the centre goes left.
  xdotool mousedown 1 mousemove_relative 20 0 mousemove_relative 44 0 mouseup 1
  wait_setting center_x 0.420000
  # A double click on the picture resets; Ctrl+plus and Ctrl+0 work from the keyboard.
  xdotool click --repeat 2 --delay 60 1
  wait_setting zoom 1.000000
  xdotool key ctrl+equal
  wait_setting zoom 1.500000
  xdotool key ctrl+0
  wait_setting zoom 1.000000
}

test_single_instance() {
  gm_start_desktop
  gm_cameras "$CAM_SPEC"
  gm_start_app
  # A busy window manager can miss the first request; ask again before giving up.
  local iconic=0
  for _ in 1 2 3; do
    timeout 10 xdotool windowminimize --sync "$GM_WIN" || true
    if gm_wait 50 sh -c "xprop -id $GM_WIN WM_STATE | grep -q Iconic"; then iconic=1; break; fi
  done
  [ "$iconic" -eq 1 ] || gm_fail "not minimised"
  local status=0
  timeout 20 "$GLIMMORA" >>"$GM_TMP/app.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || gm_fail "the second start exited with $status"
  kill -0 "$GM_APP_PID" || gm_fail "the first copy is gone"
  gm_wait 30 sh -c "xprop -id $GM_WIN WM_STATE | grep -q Normal" || gm_fail "the first window was not restored"
  local active
  active=$(xprop -root _NET_ACTIVE_WINDOW | sed 's/.*# //')
  [ "$((active))" -eq "$GM_WIN" ] || gm_fail "the first window is not active ($active)"
  [ "$(xdotool search --onlyvisible --name '^Glimmora$' | wc -l)" -eq 1 ] || gm_fail "more than one window"
}

test_unplug() {
  gm_start_desktop
  gm_cameras "$CAM_SPEC"
  gm_start_app
  gm_wait 50 has_picture || gm_fail "no picture"
  gm_camera_control remove /dev/fakecam0
  gm_wait 50 has_text_only || gm_fail "no waiting text after the unplug"
  check_text_placement
  gm_camera_control add "$CAM_SPEC"
  gm_wait 80 has_picture || gm_fail "no picture after plugging the camera back"
}

test_no_camera() {
  gm_start_desktop
  gm_cameras ""
  gm_start_app
  gm_wait 30 has_text_only || gm_fail "no text without a camera"
  check_text_placement
  # A camera plugged in opens within about a second.
  gm_camera_control add "$CAM_SPEC"
  gm_wait 40 has_picture || gm_fail "the plugged camera did not open"
  wait_setting camera_id /dev/fakecam0
}

max_ball_width() {
  local best=0 box w
  for _ in $(seq 8); do
    box=$(ball_box)
    w=${box%%x*}
    ((w > best)) && best=$w
    sleep 0.1
  done
  echo "$best"
}

test_restore() {
  gm_start_desktop
  gm_cameras "$CAM_SPEC"
  gm_start_app
  gm_wait 50 has_picture || gm_fail "no picture"
  local d1
  d1=$(max_ball_width)
  xdotool windowmove "$GM_WIN" 120 140
  sleep 0.5
  gm_client_rect
  local x1=$GM_CX y1=$GM_CY w1=$GM_CW h1=$GM_CH
  activate
  gm_click $((GM_CX + GM_CW / 2)) $((GM_CY + BAR + (GM_CH - BAR) / 2)) 4
  wait_setting zoom 1.250000
  gm_stop_app
  grep -qx camera_id=/dev/fakecam0 "$XDG_CONFIG_HOME/Glimmora/settings.txt" || gm_fail "camera not saved"
  grep -q '^window_x=' "$XDG_CONFIG_HOME/Glimmora/settings.txt" || gm_fail "window not saved"

  gm_start_app
  sleep 0.5
  gm_client_rect
  ((GM_CX >= x1 - 1 && GM_CX <= x1 + 1 && GM_CY >= y1 - 1 && GM_CY <= y1 + 1)) ||
    gm_fail "window at $GM_CX,$GM_CY, want $x1,$y1"
  # Once the picture is fitted again after the placement, the size is the saved one.
  sleep 1.5
  gm_client_rect
  ((GM_CW == w1 && GM_CH == h1)) || gm_fail "client ${GM_CW}x$GM_CH after the restart, want ${w1}x$h1"
  gm_wait 50 has_picture || gm_fail "no picture after the restart"
  local d2
  d2=$(max_ball_width)
  # The picture comes back zoomed: the ball is 1.25 times as wide.
  awk -v a="$d1" -v b="$d2" 'BEGIN { r = b / a; exit !(a > 0 && r > 1.15 && r < 1.35) }' ||
    gm_fail "ball $d1 then $d2 pixels wide: zoom not restored"
  gm_stop_app
}

# A camera name far wider than the list stays inside it: the bar right of the list looks
# the same as with a short name.
test_long_name() {
  gm_start_desktop
  local strip shots=()
  for name in "A Camera With A Really Quite Remarkably Long Product Name Indeed" "Cam"; do
    gm_cameras "$name:/dev/fakecam0:640x360@30/YUY2"
    gm_start_app
    gm_wait 50 has_picture || gm_fail "no picture"
    gm_client_rect
    # 96 dpi, 640 wide: the list ends 226 pixels from the left.
    strip="$((GM_CW - 228))x$((BAR - 4))+$((GM_CX + 228))+$((GM_CY + 2))"
    gm_screenshot "bar${#shots[@]}"
    convert "$GM_TMP/bar${#shots[@]}.png" -crop "$strip" +repage "$GM_TMP/strip${#shots[@]}.png"
    shots+=("$GM_TMP/strip${#shots[@]}.png")
    gm_stop_app
  done
  local diff
  diff=$(compare -metric AE "${shots[0]}" "${shots[1]}" null: 2>&1 || true)
  [ "$diff" = 0 ] || gm_fail "the long name reaches past the list: $diff pixels differ right of it"
}

# Settings written before the start: one "key=value" per argument.
write_settings() {
  mkdir -p -m 0700 "$XDG_CONFIG_HOME/Glimmora"
  printf '%s\n' version=1 "$@" >"$XDG_CONFIG_HOME/Glimmora/settings.txt"
  chmod 0600 "$XDG_CONFIG_HOME/Glimmora/settings.txt"
}

# Where the bar's controls are, as the window publishes them: "name x y w h" lines in
# client pixels.
bar_rects() { xprop -id "$GM_WIN" _GM_BAR_RECTS | sed -n 's/^[^"]*"\(.*\)"$/\1/p' | sed 's/\\n/\n/g'; }
# The rectangle of one control: "x y w h".
bar_rect() { bar_rects | sed -n "s/^$1 //p"; }
share_label() { xprop -id "$GM_WIN" _GM_SHARE_LABEL | sed -n 's/^[^"]*"\(.*\)"$/\1/p'; }

# Visible tooltip windows, one "x y w h" line each, in root coordinates.
tooltips() {
  local id info
  for id in $(xdotool search --onlyvisible --name '' 2>/dev/null); do
    xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_TOOLTIP || continue
    info=$(xwininfo -id "$id")
    echo "$(echo "$info" | sed -n 's/.*Absolute upper-left X: *//p') $(echo "$info" | sed -n 's/.*Absolute upper-left Y: *//p')" \
      "$(echo "$info" | sed -n 's/.*Width: *//p') $(echo "$info" | sed -n 's/.*Height: *//p')"
  done
}
# A tooltip spans root column $1 and starts at most 40 pixels below row $2.
tooltip_under() {
  local x y w h
  while read -r x y w h; do
    ((x <= $1 && $1 < x + w && y >= $2 - 2 && y <= $2 + 40)) && return 0
  done < <(tooltips)
  return 1
}
no_tooltip() { [ -z "$(tooltips)" ]; }

# Each icon-only button shows its tooltip when the pointer rests on it.
test_tooltips() {
  gm_start_desktop
  gm_cameras "$CAM_SPEC"
  write_settings camera_id=/dev/fakecam0 share=1 share_pin=123456
  gm_start_app
  gm_wait 50 has_picture || gm_fail "no picture"
  gm_wait 50 sh -c "xprop -id $GM_WIN _GM_BAR_RECTS | grep -q new_pin" || gm_fail "no new-PIN button: $(bar_rects)"
  gm_client_rect
  local name x y w h cx cy
  for name in zoom_out zoom_in on_top share new_pin; do
    read -r x y w h <<<"$(bar_rect "$name")"
    [ -n "$h" ] || gm_fail "no $name in $(bar_rects)"
    cx=$((GM_CX + x + w / 2)) cy=$((GM_CY + y + h / 2))
    # Out over the picture first, where no tooltip shows and the last one goes away.
    xdotool mousemove "$cx" $((GM_CY + BAR + 100))
    gm_wait 30 no_tooltip || gm_fail "a tooltip stays over the picture: $(tooltips)"
    # Then in small steps onto the button, resting in its middle.
    xdotool mousemove $((cx - 4)) $((cy + 2)); sleep 0.1
    xdotool mousemove $((cx - 2)) "$cy"; sleep 0.1
    xdotool mousemove "$cx" "$cy"
    gm_wait 40 tooltip_under "$cx" $((GM_CY + y + h)) ||
      gm_fail "no tooltip under $name at $cx,$cy; tooltips: $(tooltips)"
  done
}

# The context menu from the keyboard: Shift+F10 and the Menu key, then its mnemonics
# and Return, with no mouse at all.
popup_menus() {
  local id
  for id in $(xdotool search --onlyvisible --name '' 2>/dev/null); do
    xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_POPUP_MENU && echo "$id"
  done
}
menu_open() { [ -n "$(popup_menus)" ]; }
menu_closed() { [ -z "$(popup_menus)" ]; }
# The share button ends one margin before the client's right edge.
bar_on_right() {
  local x y w h
  read -r x y w h <<<"$(bar_rect share)"
  gm_client_rect
  [ $((x + w)) -eq $((GM_CW - 6)) ]
}
bar_on_left() { ! bar_on_right; }

test_menu_key() {
  gm_start_desktop
  gm_cameras "$CAM_SPEC"
  gm_start_app
  gm_wait 50 has_picture || gm_fail "no picture"
  activate
  xdotool key shift+F10
  gm_wait 30 menu_open || gm_fail "Shift+F10 opened no menu"
  xdotool key r  # "Controls on _Right"
  gm_wait 30 menu_closed || gm_fail "the menu stayed open after its mnemonic"
  wait_setting bar_side right
  gm_wait 30 bar_on_right || gm_fail "the controls did not move right: $(bar_rects)"

  xdotool key Menu
  gm_wait 30 menu_open || gm_fail "the Menu key opened no menu"
  xdotool key Escape
  gm_wait 30 menu_closed || gm_fail "Escape did not close the menu"
  [ "$(gm_setting bar_side)" = right ] || gm_fail "Escape changed the bar side"
  # The first item is selected: Return alone chooses it.
  xdotool key Menu
  gm_wait 30 menu_open || gm_fail "the Menu key opened no menu the second time"
  xdotool key Return
  wait_setting bar_side left
  gm_wait 30 bar_on_left || gm_fail "the controls did not move back left: $(bar_rects)"
}

# No two of the bar's controls overlap and every one lies inside the bar's height (and,
# with $1 = inside, inside the client's width).
check_bar() {
  local rects problems
  rects=$(bar_rects)
  [ -n "$rects" ] || gm_fail "no control rectangles published"
  gm_client_rect
  problems=$(awk -v cw="$GM_CW" -v bar="$BAR" -v inside="${1:-}" '
    { name[NR] = $1; x[NR] = $2; y[NR] = $3; w[NR] = $4; h[NR] = $5 }
    END {
      for (i = 1; i <= NR; i++) {
        if (name[i] == "action") continue
        if (y[i] < 0 || y[i] + h[i] > bar) print name[i] " leaves the bar"
        if (inside == "inside" && (x[i] < 0 || x[i] + w[i] > cw)) print name[i] " runs past the window"
        for (j = i + 1; j <= NR; j++)
          if (x[i] < x[j] + w[j] && x[j] < x[i] + w[i] && y[i] < y[j] + h[j] && y[j] < y[i] + h[i])
            print name[i] " overlaps " name[j]
      }
    }' <<<"$rects")
  [ -z "$problems" ] || gm_fail "bar at ${GM_CW} wide: $(echo $problems) in $(echo $rects)"
}

# Resizes the client to about $1 wide (the window manager keeps the aspect) and waits
# for the layout of the new width.
client_width() {
  xdotool windowsize "$GM_WIN" "$1" $((($1 * 9 + 15) / 16 + BAR))
  gm_wait 30 sh -c "xwininfo -id $GM_WIN | grep -q 'Width: $1\$'" || true
  sleep 0.5
}

# Larger desktop fonts (GDK_DPI_SCALE=1.5, as "large text" gives): the slots grow with
# the texts, so no control sits under another, and a long internet camera entry stays
# inside the list.
test_large_font() {
  gm_start_desktop
  export GDK_DPI_SCALE=1.5
  local secret long="A Camera Somebody Named With Far Too Many Words For Any List"
  secret=$(printf 'a%.0s' $(seq 64))
  # Sharing on this network and over the internet (a server that never answers): the
  # longest PIN label, "ID ... (offline) · PIN ...".
  gm_cameras "$CAM_SPEC"
  write_settings camera_id=/dev/fakecam0 share=1 share_pin=123456 inet=1 inet_id=123456789 \
    "inet_secret=$secret" inet_server=ws://127.0.0.1:9/ "remote=987654321|111111|$long"
  gm_start_app
  gm_wait 50 has_picture || gm_fail "no picture"
  gm_wait 80 sh -c "xprop -id $GM_WIN _GM_SHARE_LABEL | grep -q 'ID 123 456 789'" || gm_fail "label $(share_label)"
  check_bar
  client_width 1100
  check_bar inside
  # Zoomed to the widest percentage.
  activate
  for _ in $(seq 9); do xdotool key ctrl+equal; done
  wait_setting zoom 20.000000
  check_bar inside
  gm_stop_app

  # Not sharing, the long internet camera chosen: the list at its narrowest.
  write_settings "camera_id=id:987654321" "camera_name=$long (987 654 321)" share=0 \
    inet_server=ws://127.0.0.1:9/ "remote=987654321|111111|$long"
  gm_start_app
  sleep 1
  check_bar inside
  client_width 320
  check_bar inside
}

# A picture taller than the screen: the window fits the work area, keeping the aspect.
# The window's outer rows inside the work area, its video area 540:960 to within a pixel;
# TALL_WHY says what is off.
tall_fits() {
  gm_client_rect
  gm_frame_extents
  local work wx wy ww wh
  work=$(xprop -root _NET_WORKAREA | sed 's/.*= //; s/,//g')
  read -r wx wy ww wh _ <<<"$work"
  local top=$((GM_CY - GM_FT)) bottom=$((GM_CY + GM_CH + GM_FB)) vh=$((GM_CH - BAR))
  TALL_WHY="outer rows $top..$bottom (client ${GM_CW}x$GM_CH) outside the work area $wy..$((wy + wh))"
  ((top >= wy && bottom <= wy + wh)) || return 1
  TALL_WHY="video area ${GM_CW}x$vh is not 540:960"
  ((GM_CW * 960 >= (vh - 1) * 540 && GM_CW * 960 <= (vh + 1) * 540))
}

test_tall_picture() {
  gm_start_desktop
  gm_cameras "Tall Cam:/dev/fakecam0:540x960@30/YUY2"
  gm_start_app
  gm_wait 50 has_picture || gm_fail "no picture"
  # The window fits again once the window manager has placed it, which a loaded machine
  # can delay.
  gm_wait 50 tall_fits || { tall_fits || gm_fail "$TALL_WHY"; }
}

case "${1:-}" in
  first_start | on_top | zoom_pan | single_instance | unplug | no_camera | restore | long_name | \
    tooltips | menu_key | large_font | tall_picture) "test_$1" ;;
  *) echo "usage: $0 first_start|on_top|zoom_pan|single_instance|unplug|no_camera|restore|long_name|tooltips|menu_key|large_font|tall_picture" >&2; exit 2 ;;
esac
echo "PASS: $1"
