"""Real DOS kernels: MS-DOS 4.00 and FreeDOS, booted from a copy of their
boot floppy under qemu-system-i386, with the programs and the test tools
on that floppy (A:) and a case's files on a floppy (B:) or a hard disk
(C:) of their own. The batch file ends the machine through port 0F4h;
the results are read back from the images with mtools."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from dos_harness import nqcases, fail, crlf, mtools


# The sizes of floppies' images, 160 KiB to 2.88 MB.
FLOPPY_SIZES = (163840, 184320, 327680, 368640, 737280, 1228800, 1474560,
                2949120)
KERNEL_TOOLS = ("QUIT.COM", "DRAIN.COM", "LOWMEM.COM", "LIKEDOS.COM")
# A boot that runs its batch file ends at once; one that does not is
# stopped here.
BOOT_TIMEOUT = 100


class Machine:
    """A boot of `kernel` from a copy of the floppy `boot`: the programs
    and tools on A:, a data floppy B:, CONFIG.SYS as `config` lines (the
    kernel's own where None), and qemu's monitor, through which keys are
    typed, on a socket."""

    def __init__(self, kernel, boot, programs, tests, work):
        self.kernel = kernel
        self.work = work
        self.boot_floppy = boot
        with open(boot, "rb") as f:
            first = f.read(512)
        if os.path.getsize(boot) not in FLOPPY_SIZES or first[510:] != \
                b"\x55\xaa":
            sys.exit(f"{boot} is not a bootable floppy image")
        self.a = os.path.join(work, "A.img")
        shutil.copy(boot, self.a)
        os.chmod(self.a, 0o644)
        for name in ("NQPACK.COM", "NQWPACK.COM"):
            mtools("mcopy", "-o", "-i", self.a, os.path.join(programs, name),
                   "::" + name)
        for name in KERNEL_TOOLS:
            mtools("mcopy", "-o", "-i", self.a, os.path.join(tests, name),
                   "::" + name)
        self.b = os.path.join(work, "B.img")
        self.readonly = False
        self.hard_disk = None
        self.serial = os.path.join(work, "serial.txt")
        self.parallel = os.path.join(work, "parallel.txt")

    def data_floppy(self, files, kilobytes=1440, directory="CASE"):
        """B: made anew, with `files` in B:\\DIRECTORY."""
        if os.path.exists(self.b):
            os.remove(self.b)
        subprocess.run(["mkfs.fat", "-C", self.b, str(kilobytes)],
                       check=True, stdout=subprocess.DEVNULL)
        put_files(self.b, files, directory)

    def hard_disk_with(self, files, megabytes=20, directory=""):
        """C: made anew, a hard disk of one FAT16 partition, with `files`
        in its root, or in C:\\DIRECTORY. MS-DOS 4.00 takes the partition's layout from its
        boot sector only if the partition table gives its true place in
        qemu's geometry (16 heads, 63 sectors a track) and the boot
        sector has an OEM name that it trusts."""
        heads, sectors = 16, 63
        cylinders = megabytes * 1024 * 1024 // (heads * sectors * 512)
        total = cylinders * heads * sectors
        self.hard_disk = os.path.join(self.work, "C.img")
        with open(self.hard_disk, "wb") as f:
            f.truncate(total * 512)

        def chs(c, h, s):
            return bytes([h, s | ((c >> 2) & 0xC0), c & 0xFF])
        entry = bytes([0x80]) + chs(0, 1, 1) + bytes([0x04]) + \
            chs(cylinders - 1, heads - 1, sectors) + \
            (sectors).to_bytes(4, "little") + \
            (total - sectors).to_bytes(4, "little")
        with open(self.hard_disk, "r+b") as f:
            f.seek(446)
            f.write(entry)
            f.seek(510)
            f.write(b"\x55\xaa")
        self.c = f"{self.hard_disk}@@{sectors * 512}"
        mtools("mformat", "-i", self.c, "-T", str(total - sectors), "-h",
               str(heads), "-s", str(sectors), "-H", str(sectors), "::")
        with open(self.hard_disk, "r+b") as f:
            f.seek(sectors * 512 + 3)
            f.write(b"MSDOS4.0")
        put_files(self.c, files, directory)

    def config(self, lines):
        path = os.path.join(self.work, "CONFIG.SYS")
        if self.kernel == "freedos":
            # FreeDOS's own lines, its shell among them, with ours after.
            own = mtools_read(self.a, "CONFIG.SYS").decode("latin-1")
            kept = [line for line in own.splitlines()
                    if not any(line.upper().startswith(key + "=")
                               for key in ("FILES", "BREAK"))]
            lines = kept + lines
        with open(path, "wb") as f:
            f.write(crlf("\n".join(lines) + "\n"))
        mtools("mcopy", "-o", "-i", self.a, path, "::CONFIG.SYS")

    def boot(self, lines, keys=None, timeout=BOOT_TIMEOUT):
        """Runs the batch file `lines` as AUTOEXEC.BAT. `keys(machine)`,
        if given, runs beside the boot and types keys on the machine's
        keyboard through its monitor."""
        path = os.path.join(self.work, "AUTOEXEC.BAT")
        with open(path, "wb") as f:
            f.write(crlf("\n".join(["@ECHO OFF", "SET PATH=A:\\", *lines,
                                    "A:\\QUIT"]) + "\n"))
        mtools("mcopy", "-o", "-i", self.a, path, "::AUTOEXEC.BAT")
        # With no B: image, the drive is there, with no disk in it.
        second = f"file={self.b},format=raw," if self.b else ""
        drives = ["-drive", f"file={self.a},format=raw,if=floppy,index=0",
                  "-drive", f"{second}if=floppy,index=1" +
                  (",readonly=on" if self.readonly else "")]
        if self.hard_disk:
            drives += ["-drive",
                       f"file={self.hard_disk},format=raw,if=ide,index=0"]
        self.monitor = os.path.join(self.work, "monitor.sock")
        open(self.serial, "wb").close()
        command = ["qemu-system-i386", "-display", "none", "-m", "4",
                   "-no-reboot", "-serial", f"file:{self.serial}",
                   "-parallel", f"file:{self.parallel}",
                   "-monitor", f"unix:{self.monitor},server,nowait",
                   *drives, "-boot", "a",
                   "-device", "isa-debug-exit,iobase=0xf4,iosize=1"]
        with open(os.path.join(self.work, "qemu.log"), "wb") as log:
            process = subprocess.Popen(command, cwd=self.work, stdout=log,
                                       stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL)
            try:
                if keys:
                    keys(self, process)
                code = process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                sys.exit(f"{self.kernel} did not end its boot in {timeout} "
                         f"s; see {self.work}")
        # QUIT writes 0 to the port: qemu ends with 2 x 0 + 1.
        if code != 1:
            sys.exit(f"qemu ended with {code}; see {self.work}/qemu.log")

    def wait_for_serial(self, text, process, timeout=60):
        """Waits until the batch file has written `text` to COM1."""
        for _ in range(timeout * 100):
            with open(self.serial, "rb") as f:
                if text in f.read():
                    return True
            if process.poll() is not None:
                return False
            time.sleep(0.01)
        return False

    def type_keys(self, *keys):
        self.monitor_commands(*[f"sendkey {key}" for key in keys])

    def monitor_commands(self, *commands):
        with socket.socket(socket.AF_UNIX) as monitor:
            try:
                monitor.connect(self.monitor)
            except OSError:
                fail(self.kernel, "the machine ended before "
                     f"{commands[0]!r} could be given")
                return
            for command in commands:
                monitor.sendall(f"{command}\n".encode())
            time.sleep(0.05)

    def files(self, image=None, directory="CASE"):
        """The files of DIRECTORY on B: (or `image`), with their bytes."""
        out = os.path.join(self.work, "after")
        if os.path.exists(out):
            shutil.rmtree(out)
        os.makedirs(out)
        source = "::" + (directory + "/*" if directory else "*")
        mtools("mcopy", "-s", "-n", "-i", image or self.b, source, out)
        return nqcases.files_in(out)


def mtools_read(image, name):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    return subprocess.run(["mtype", "-i", image, "::" + name], env=env,
                          check=True, capture_output=True).stdout


def put_files(image, files, directory):
    """Copies `files` (nqcases' form) into DIRECTORY of `image`, which is
    made; the names keep the case in which they are given."""
    source = tempfile.mkdtemp(prefix="nqfiles-")
    try:
        nqcases.make_files(source, files)
        target = "::" + directory if directory else "::"
        if directory:
            mtools("mmd", "-i", image, target)
        names = sorted(os.listdir(source))
        if names:
            mtools("mcopy", "-s", "-i", image,
                   *[os.path.join(source, n) for n in names], target)
    finally:
        shutil.rmtree(source)
