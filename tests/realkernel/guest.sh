#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs inside the guest, as root, in the host's root made writable: loads
# the drivers, starts the desktop's services for a user who is not root when
# asked, and runs what the host asked for (RK_MODE: a function of guest_pass,
# the host's own tests, the FAT reader's check, or a script of the host's).
# Its output and exit status land in the folder shared with the host.
out=$1
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
set -a
. "$out/guest.env"
set +a
log=$out/guest.log
exec >>"$log" 2>&1
status() { echo "$1" >"$out/guest.rc"; }
status 99

# The kernel cannot load modules by itself here (its helper looks in the
# initramfs), so everything a scenario may need is loaded now.
for module in floppy loop nls_ascii nls_cp437 nls_cp866 nls_utf8 vfat ext4 virtio_blk fuse; do
    modprobe "$module" || echo "guest: no module $module"
done
udevadm_() { SYSTEMD_IGNORE_CHROOT=1 udevadm "$@"; }

if [ -n "${RK_USB:-}" ]; then
    # USB floppy drives: the host controller, USB storage and SCSI disks.
    for module in usb-common usbcore xhci-hcd xhci-pci scsi_common scsi_mod crct10dif_common crct10dif_generic \
        crc-t10dif crc64 crc64_rocksoft_generic crc64-rocksoft t10-pi sd_mod usb-storage; do
        modprobe "$module" || echo "guest: no module $module"
    done
    # QEMU's USB drive tells a SCSI interface, not a floppy's: marked a
    # floppy drive as udev's database marks the known USB floppy models.
    mkdir -p /etc/udev/rules.d
    cat >/etc/udev/rules.d/60-usb-floppy.rules <<'RULE'
SUBSYSTEM=="block", ENV{DEVTYPE}=="disk", SUBSYSTEMS=="usb", ATTRS{idVendor}=="46f4", ATTRS{idProduct}=="0001", ENV{ID_DRIVE_FLOPPY}="1"
RULE
    if [ -n "${RK_ZIP_PORT:-}" ]; then
        # The drive on that USB port is a Zip drive, as udev's database
        # marks the known models, and no floppy drive.
        cat >/etc/udev/rules.d/61-usb-zip.rules <<RULE
SUBSYSTEM=="block", ENV{DEVTYPE}=="disk", SUBSYSTEMS=="usb", ATTRS{devpath}=="$RK_ZIP_PORT", ENV{ID_DRIVE_FLOPPY}="", ENV{ID_DRIVE_FLOPPY_ZIP}="1"
RULE
    fi
    # RK_USB: how many USB drives are plugged in at the start (0: a
    # controller for drives plugged in later).
    if [ "$RK_USB" -gt 0 ]; then
        for _ in $(seq 100); do [ -e /sys/block/sda ] && break; sleep 0.1; done
    fi
    echo "guest: USB drives: $(cd /sys/block && echo sd*)"
fi

if [ -n "${RK_SAVE_DISK:-}" ]; then
    # The save folder's disk: an ext4 virtual disk, as a kiosk's hard disk.
    for _ in $(seq 50); do [ -b /dev/vda ] && break; sleep 0.1; done
    mkdir -p "$RK_PROGRAM"
    mount -t ext4 /dev/vda "$RK_PROGRAM" || { echo "guest: cannot mount the save disk"; exit 0; }
fi

start_udev() {
    mkdir -p /run/udev
    SYSTEMD_IGNORE_CHROOT=1 /lib/systemd/systemd-udevd --daemon
    udevadm_ trigger --action=add --subsystem-match=block
    udevadm_ settle --timeout=30
}

if [ -n "${RK_INSTALL:-}" ]; then
    # The Debian package installed as an administrator installs it, into the
    # writable layer; what it depends on is on the host's root already. The
    # manual pages' index is not brought up to date (man-db's own setting
    # for that, as on build machines): over 9p that takes minutes.
    rm -f /var/lib/man-db/auto-update
    echo "guest: dpkg -i $(basename "$RK_INSTALL") $(date +%s.%N)"
    dpkg -i "$RK_INSTALL" >"$out/dpkg.log" 2>&1 || echo "guest: dpkg -i failed ($(tail -n 3 "$out/dpkg.log"))"
    echo "guest: dpkg -i ended $(date +%s.%N)"
    { dpkg-query -W -f='${Status}\n' ostrivel && dpkg -L ostrivel; } >"$out/installed.txt" 2>&1
fi

run=()
if [ -n "${RK_USER:-}" ]; then
    # A desktop without systemd: the system bus, udev, polkit and udisks2.
    # The user's name and ids are the guest's alone (polkit's rules name the
    # user that uid 1500 is): a user or group of the host's with either goes.
    sed -i "/^$RK_USER:/d; /^[^:]*:[^:]*:1500:/d" /etc/passwd /etc/group
    echo "$RK_USER:x:1500:1500::/tmp/$RK_USER:/bin/bash" >>/etc/passwd
    echo "$RK_USER:x:1500:" >>/etc/group
    # RK_NOT_IN_FLOPPY=1 leaves the user out of group floppy.
    if [ "${RK_NOT_IN_FLOPPY:-}" != 1 ]; then
        sed -i "s/^floppy:\([^:]*\):\([^:]*\):\(.*\)$/floppy:\1:\2:\3,$RK_USER/; s/^floppy:\([^:]*\):\([^:]*\):,/floppy:\1:\2:/" /etc/group
    fi
    # A home of its own, whatever the host's /tmp holds there.
    rm -rf "/tmp/$RK_USER"
    mkdir -p "/tmp/$RK_USER" && chown 1500:1500 "/tmp/$RK_USER"
    if [ "${RK_POLKIT_RULE:-}" = 1 ]; then
        mkdir -p /etc/polkit-1/rules.d
        cat >/etc/polkit-1/rules.d/50-floppy-kiosk.rules <<RULE
// The kiosk's user may mount and unmount diskettes.
polkit.addRule(function(action, subject) {
    if (action.id.indexOf("org.freedesktop.udisks2.filesystem-mount") == 0 && subject.user == "$RK_USER")
        return polkit.Result.YES;
});
RULE
    fi
    if [ "${RK_OPEN_DEVICE:-}" = 1 ]; then
        # As the rule the program installs grants it to the user at the
        # machine, which no session here is: udisks2 opens floppy drives for
        # reading for the kiosk's user.
        mkdir -p /etc/polkit-1/rules.d
        cat >/etc/polkit-1/rules.d/50-floppy-open.rules <<RULE
polkit.addRule(function(action, subject) {
    if (action.id == "org.freedesktop.udisks2.open-device" && subject.user == "$RK_USER")
        return polkit.Result.YES;
});
RULE
    fi
    for rule in ${RK_POLKIT_RULES:-}; do
        # Rule files of the host's, where the package puts its own.
        install -D -m 0644 "$rule" "/usr/share/polkit-1/rules.d/$(basename "$rule")"
    done
    polkitd_options=(--no-debug)
    if [ -n "${RK_POLKIT_LOG:-}" ]; then
        # polkitd tells what it loaded, and a rule read before the others
        # writes down every request to open a device with what udisks2
        # told polkit of it, and grants nothing.
        mkdir -p /etc/polkit-1/rules.d
        cat >/etc/polkit-1/rules.d/00-log-open-device.rules <<'RULE'
polkit.addRule(function(action, subject) {
    if (action.id.indexOf("org.freedesktop.udisks2.open-device") == 0)
        polkit.log("open-device asked: " + action + " " + subject);
    return polkit.Result.NOT_HANDLED;
});
RULE
        polkitd_options=()
    fi
    if [ -n "${RK_PACKAGED_RULE:-}" ]; then
        # The rule that comes with the program, as run.sh installs it.
        mkdir -p /etc/polkit-1/rules.d
        cp "$RK_PACKAGED_RULE" /etc/polkit-1/rules.d/
    fi
    if [ "${RK_MEDIA_POLLING:-}" = 1 ]; then
        # As udev's rule sets it at a desktop's boot: the kernel asks
        # removable drives every 2 s whether their medium changed.
        echo 2000 >/sys/module/block/parameters/events_dfl_poll_msecs
    fi
    mkdir -p /run/dbus
    dbus-daemon --system --fork
    start_udev
    echo "guest: $(id "$RK_USER"); $(stat -c '%n %U:%G %a' /dev/fd0 /dev/sda 2>/dev/null | tr '\n' ' ')"
    /usr/lib/polkit-1/polkitd "${polkitd_options[@]}" >>"$out/polkitd.log" 2>&1 &
    /usr/libexec/udisks2/udisksd --no-debug &
    for _ in $(seq 300); do
        dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.UDisks2 2>/dev/null | grep -q true && break
        sleep 0.1
    done
    chmod 0777 "$RK_PROGRAM" "$out"
    run=(setpriv --reuid=1500 --regid=1500 --init-groups env HOME=/tmp/$RK_USER USER=$RK_USER)
    if [ -n "${RK_DESKTOP_MOUNT:-}" ]; then
        # A desktop's file manager mounts the diskette for its user as soon
        # as udisks2 sees it, with udisks2's own choice of options, or with
        # those the user set (RK_DESKTOP_OPTIONS: "codepage=866,utf8").
        desktop_options=()
        [ -n "${RK_DESKTOP_OPTIONS:-}" ] && desktop_options=(-t vfat -o "$RK_DESKTOP_OPTIONS")
        for _ in $(seq 50); do
            "${run[@]}" udisksctl mount --no-user-interaction -b "$RK_DESKTOP_MOUNT" "${desktop_options[@]}" && break
            sleep 0.2
        done
        echo "guest: the desktop's mount: $(grep " $(stat -L -c '%Hr:%Lr' "$RK_DESKTOP_MOUNT") " /proc/self/mountinfo)"
    fi
elif [ -n "${RK_USB:-}" ]; then
    start_udev
fi

if [ -n "${RK_LONG_NAME:-}" ]; then
    # mtools keeps at most 130 letters of a long name: the kernel's own vfat
    # gives the file named by RK_LONG_NAME_FROM its whole long name.
    mkdir -p /tmp/prepare
    mount -t vfat -o utf8 /dev/fd0 /tmp/prepare &&
        mv "/tmp/prepare/$RK_LONG_NAME_FROM" "/tmp/prepare/$RK_LONG_NAME" &&
        echo "guest: long name given: $(ls /tmp/prepare | awk '{ print length($0) }' | tr '\n' ' ')"
    umount /tmp/prepare
fi

# The runtime folder where a desktop has it, on the guest's own /run: no
# record of mounts (ostrivel/mounts) that a run on the host left comes in.
runtime_user=0
[ -n "${RK_USER:-}" ] && runtime_user=1500
export QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 XDG_RUNTIME_DIR=/run/user/$runtime_user
mkdir -p "$XDG_RUNTIME_DIR" && chmod 0700 "$XDG_RUNTIME_DIR"
chown "$runtime_user:$runtime_user" "$XDG_RUNTIME_DIR"
echo "guest: start $(date +%s.%N)"
if [ "$RK_MODE" = host-tests ]; then
    rc=0
    for test in $RK_TESTS; do
        "$RK_BUILD/tests/$test" || rc=1
    done
elif [ "$RK_MODE" = reader ]; then
    "$RK_BUILD/tests/realkernel/guest_reader"
    rc=$?
elif [ "$RK_MODE" = script ]; then
    "${run[@]}" bash "$RK_SCRIPT"
    rc=$?
else
    "${run[@]}" "$RK_BUILD/tests/realkernel/guest_pass" "$RK_TEST"
    rc=$?
fi
echo "guest: end $(date +%s.%N)"
sync
status "$rc"
