#!/usr/bin/env bash
# Renders the pictures of ../images from the SVG sources here (drawn for this product) at the
# sizes App shows them, three pixels per point (the background at one). Needs Qt 6's Svg and
# image-format plugins (scripts/deps installs both). The rendered files are committed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
img="$here/../images"
tool=$(mktemp -d)
trap 'rm -rf "$tool"' EXIT
g++ -std=c++17 -fPIC -O1 -o "$tool/render" "$here/render.cpp" $(pkg-config --cflags --libs Qt6Svg Qt6Gui)
export QT_QPA_PLATFORM=offscreen
r() { mkdir -p "$(dirname "$img/$2")"; "$tool/render" "$here/$1" "$img/$2" "$3" "$4"; }
r logo.svg                logo.png                    420 144
r logo.svg                home/logo.png               280 96
r login-apple.svg         login/apple.png             72 72
r login-google.svg        login/google.png            72 72
r login-email.svg         login/email.png             72 72
r login-hint.svg          login/hint.png              84 84
r login-background.svg    login/background.webp       390 2532
r home-back.svg           home/back.png               72 72
r home-power-off.svg      home/power-off.png          120 120
r home-desktop-expand.svg home/desktop_expand.png     48 48
r home-desktop-gift.svg   home/desktop_gift.png       48 48
r home-advance-off.svg    home/advance-off.png        84 84
r home-global-on.svg      home/global-on.png          84 84
r home-global-off.svg     home/global-off.png         84 84
r help-expand-on.svg      help/expand-on.png          48 48
r help-expand-off.svg     help/expand-off.png         48 48
r profile-logout-logo.svg profile/logout_logo.png     240 240
r global-link.svg         global/link.png             36 36
r tray.svg                global/tray.ico             32 32
"$here/power_lottie.py"
