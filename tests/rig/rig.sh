#!/usr/bin/env bash
# The headless desktop the tests run against: a private X server with a
# compositing window manager, a private D-Bus session bus, and a private
# PulseAudio server with virtual devices.
#
#   rig.sh start DIR COMPONENT...   starts the components, prints KEY=VALUE lines
#                                   with the environment a client needs
#   rig.sh stop DIR                 stops every process started into DIR
#   rig.sh restart-pulse DIR        starts PulseAudio again as it was started
#                                   into DIR, after a test took it away
#
# Components:
#   x       Xvfb (1280x800, 24 bit) with an authority file
#   x-noxtest  the same without the XTEST extension (typing is not possible)
#   wm      openbox and xcompmgr on that display (needs x)
#   wm-nocomp  openbox alone: no compositing manager (needs x)
#   dbus    a session bus
#   pulse   PulseAudio: null sink "speakers" (default sink, its monitor is the
#           system audio), null sink "mic_sink" with the remap source "mic" as
#           default source (play into mic_sink to speak into the microphone)
#   pulse-nosink  PulseAudio without any sink: the microphone "mic" is a pipe
#           source fed from DIR/pulse/mic.fifo (s16le, 16 kHz, mono), so there
#           is no monitor source at all
#   notify  a notification service on the session bus (needs dbus) that logs
#           every notification as a JSON line {"app_name","summary","body"}
#           to DIR/notifications.jsonl
#   notify-stuck  the same service stuck: it logs every call and answers none
#   notify-closing  the same service closing each notification right after
#           its answer (a NotificationClosed signal follows every reply)
#   sni     a StatusNotifierWatcher on the session bus (needs dbus), so tray
#           icons register there; tests/rig/tray.py lists and clicks their menus
set -euo pipefail

die() { echo "rig: $*" >&2; exit 1; }

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

cmd=${1:-}; dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: rig.sh start|stop DIR [COMPONENT...]"
shift 2

remember() { echo "$1" >>"$dir/pids"; }

wait_for() {  # wait_for SECONDS COMMAND...
    local deadline=$((SECONDS + $1)); shift
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}

start_x() {  # start_x [extra Xvfb arguments]
    local fd_file="$dir/x.display"
    export XAUTHORITY="$dir/xauth"
    : >"$XAUTHORITY"
    # Xvfb picks a free display and writes its number to the descriptor.
    exec {fd}>"$fd_file"
    # -noreset: by default the server resets whenever its last client leaves,
    # and connections attempted meanwhile fail.
    Xvfb -displayfd "$fd" -screen 0 1280x800x24 -nolisten tcp -noreset -auth "$XAUTHORITY" "$@" \
        >"$dir/xvfb.log" 2>&1 &
    remember $!
    exec {fd}>&-
    wait_for 10 grep -q . "$fd_file" || die "Xvfb did not start"
    export DISPLAY=":$(head -n1 "$fd_file")"
    xauth -f "$XAUTHORITY" add "$DISPLAY" . "$(mcookie)"
    wait_for 10 xdpyinfo || die "X display $DISPLAY does not answer"
    echo "DISPLAY=$DISPLAY"
    echo "XAUTHORITY=$XAUTHORITY"
}

start_wm() {  # start_wm with_compositor
    [ -n "${DISPLAY:-}" ] || die "wm needs x"
    openbox --sm-disable >"$dir/openbox.log" 2>&1 &
    remember $!
    if [ "$1" = yes ]; then
        xcompmgr >"$dir/xcompmgr.log" 2>&1 &
        remember $!
    fi
    # openbox owns the window-manager selection once it runs.
    wait_for 10 sh -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window" \
        || die "openbox did not start"
}

start_dbus() {
    local out
    out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 \
          --address="unix:path=$dir/bus")
    remember "$(echo "$out" | sed -n 2p)"
    export DBUS_SESSION_BUS_ADDRESS=$(echo "$out" | sed -n 1p)
    echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
}

bus_name_owned() {  # bus_name_owned NAME
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q "boolean true"
}

start_bus_service() {  # start_bus_service NAME LOG SCRIPT [ARGUMENT...]
    local name=$1 log=$2; shift 2
    [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || die "$name needs dbus"
    /usr/bin/python3 "$@" >"$log" 2>&1 &
    remember $!
    wait_for 10 bus_name_owned "$name" || die "$name did not appear on the bus"
}

start_notify() {  # start_notify [--never-answer | --close-at-once]
    : >"$dir/notifications.jsonl"
    start_bus_service org.freedesktop.Notifications "$dir/notify.log" \
        "$here/notify_logger.py" "$@" "$dir/notifications.jsonl"
}

start_sni() {
    start_bus_service org.kde.StatusNotifierWatcher "$dir/sni.log" "$here/sni_watcher.py"
}

pulse_config() {  # pulse_config with_sinks
    local p="$dir/pulse"
    echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$p/native"
    if [ "$1" = yes ]; then
        echo "load-module module-null-sink sink_name=speakers rate=48000 sink_properties=device.description=Speakers"
        echo "load-module module-null-sink sink_name=mic_sink rate=48000 sink_properties=device.description=Microphone-Input"
        echo "load-module module-remap-source source_name=mic master=mic_sink.monitor source_properties=device.description=Microphone"
        echo "set-default-sink speakers"
    else
        echo "load-module module-pipe-source source_name=mic file=$p/mic.fifo format=s16le rate=16000 channels=1 source_properties=device.description=Microphone"
    fi
    echo "set-default-source mic"
}

sink_latency_ok() {  # every sink reports a latency below 100 ms
    local lat
    lat=$(pactl list sinks | sed -n 's/^\s*Latency: \([0-9]*\) usec.*/\1/p')
    [ -n "$lat" ] || return 1
    for l in $lat; do [ "$l" -lt 100000 ] || return 1; done
}

start_pulse() {  # start_pulse with_sinks
    local p="$dir/pulse"
    mkdir -p "$p/runtime"
    chmod 700 "$p/runtime"
    pulse_config "$1" >"$p/default.pa"
    XDG_RUNTIME_DIR="$p/runtime" HOME="$p" pulseaudio --daemonize=no --exit-idle-time=-1 \
        --disallow-exit -n -F "$p/default.pa" --use-pid-file=no --log-target=file:"$p/log" >/dev/null 2>&1 &
    remember $!
    echo $! >"$p/pid"
    echo "$1" >"$p/with_sinks"
    export PULSE_SERVER="unix:$p/native"
    wait_for 10 pactl info || die "PulseAudio did not start"
    if [ "$1" = yes ]; then
        # An idle null sink hands out its audio in bursts of seconds; a silent
        # stream into each keeps them ticking in small steps.
        for sink in speakers mic_sink; do
            pacat --playback --device="$sink" --raw --format=s16le --rate=48000 --channels=2 \
                --latency-msec=20 </dev/zero >/dev/null 2>&1 &
            remember $!
        done
        wait_for 10 sink_latency_ok || die "the null sinks did not settle"
    fi
    echo "PULSE_SERVER=$PULSE_SERVER"
}

case "$cmd" in
    start)
        mkdir -p "$dir"
        : >"$dir/pids"
        for component in "$@"; do
            case "$component" in
                x) start_x ;;
                x-noxtest) start_x -extension XTEST ;;
                wm) start_wm yes ;;
                wm-nocomp) start_wm no ;;
                dbus) start_dbus ;;
                pulse) start_pulse yes ;;
                pulse-nosink) start_pulse no ;;
                notify) start_notify ;;
                notify-stuck) start_notify --never-answer ;;
                notify-closing) start_notify --close-at-once ;;
                sni) start_sni ;;
                *) die "unknown component $component" ;;
            esac
        done
        ;;
    restart-pulse)
        [ -f "$dir/pulse/with_sinks" ] || die "no PulseAudio was started into $dir"
        start_pulse "$(cat "$dir/pulse/with_sinks")" >/dev/null
        ;;
    stop)
        [ -f "$dir/pids" ] || exit 0
        # Newest first, so clients go before their servers.
        tac "$dir/pids" | while read -r pid; do kill "$pid" 2>/dev/null || true; done
        sleep 0.2
        tac "$dir/pids" | while read -r pid; do kill -9 "$pid" 2>/dev/null || true; done
        rm -f "$dir/pids"
        ;;
    *) die "unknown command $cmd" ;;
esac
