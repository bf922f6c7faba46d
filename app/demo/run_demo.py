#!/usr/bin/env python3
"""The demonstration of KolvanTamber against the stand-in peers of tests/peers/.

    app/demo/run_demo.py --build BUILD [--folder DEMO] [--xvfb auto|always|never]
                         [--quit-after-run] [--timeout SECONDS] [--late SECONDS]

Makes DEMO afresh (default: BUILD/demo) and, all below it:
  install/     the application installed from BUILD (cmake --install), its
               resource kolvan.xml pointing at the stand-in Trust Center
  trustcenter/ the Trust Center's files the stand-in serves (the fixtures)
  peers/       the stand-ins' request logs and the HIN tool's state
  config/      the preferences (XDG_CONFIG_HOME): HIN login, folders, ZSR filter,
               download and certificate addresses of the stand-in
  data/        application data, diagnostic log, HIN whitelist, Trash
  Documents/Kolvan-Tamber/   the work folder (archive, answers, daily logs)
  Rechnungen/  the invoice folder, holding the fixture invoices
  Antworten/   the answer folder
  screenshot.png   the main window after the run
  launch.png       the main window one second after it was shown

Then it starts the HIN client and Trust Center stand-ins on 127.0.0.1 and the
application with its demonstration run (the automatic run, then the write
step). Without a display the application runs under xvfb-run and ends after
the run; with one it stays open until it is ended from its menu. The
stand-ins stop with the application. The exit status is the application's.

With --late SECONDS the peers come late, as on a machine that has just
started: the HIN client is installed but not running (its interface answers
only SECONDS after its tool started it), and the Trust Center stand-in starts
SECONDS after the application. The window is shown at once all the same; the
run begins once the engine has started.
"""

import argparse
import json
import os
import plistlib
import re
import shutil
import socket
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
PEERS = os.path.join(SOURCE, "tests", "peers")
FIXTURES = os.path.join(SOURCE, "tests", "fixtures", "trustcenter")
DOMAIN = "ch.dorvel.kolvan"
LOGIN = "kvtest1"
ZSR = "A123456"
# The Trust Center's answer to the first invoice, in the invoice's own version
# (the rule that selects it for the write step).
ANSWER = ('<?xml version="1.0" encoding="UTF-8"?>\n'
          '<response xmlns="urn:kolvan:invoice:4.0" invoice="KV-2024-0001">'
          '<status>accepted</status><text>Rechnung angenommen</text></response>\n')


def say(text):
    print("run: " + text, flush=True)


def start_peer(argv, env):
    """Starts a stand-in; its first line of output tells its ports."""
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, env=env, text=True)
    line = child.stdout.readline()
    if not line:
        child.wait()
        raise SystemExit("run: a stand-in did not start: " + " ".join(argv))
    return child, json.loads(line)


def stop(children):
    for child in children:
        if child.poll() is None:
            child.terminate()
    for child in children:
        try:
            child.wait(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def free_port():
    """A port of 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def has_display():
    return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build folder to install the application from")
    parser.add_argument("--folder", help="the demonstration folder (made afresh; default BUILD/demo)")
    parser.add_argument("--xvfb", choices=("auto", "always", "never"), default="auto")
    parser.add_argument("--quit-after-run", action="store_true", help="end the application after the run")
    parser.add_argument("--timeout", type=int, default=600, help="seconds the run may take")
    parser.add_argument("--late", type=float, default=0,
                        help="seconds by which the HIN client and the Trust Center come late")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    demo = os.path.abspath(args.folder or os.path.join(build, "demo"))
    if os.path.realpath(demo) in ("/", os.path.realpath(SOURCE), os.path.realpath(build),
                                  os.path.realpath(os.path.expanduser("~"))):
        raise SystemExit("run: refusing to use %s as the demonstration folder" % demo)
    shutil.rmtree(demo, ignore_errors=True)
    folders = {name: os.path.join(demo, name) for name in
               ("install", "peers", "config", "data", "cache", "runtime", "Documents", "Rechnungen", "Antworten")}
    for path in folders.values():
        os.makedirs(path, mode=0o700)
    work = os.path.join(folders["Documents"], "Kolvan-Tamber")
    screenshot = os.path.join(demo, "screenshot.png")
    launch_shot = os.path.join(demo, "launch.png")

    say("installing the application into " + folders["install"])
    subprocess.run(["cmake", "--install", build, "--prefix", folders["install"]], check=True,
                   stdout=subprocess.DEVNULL)

    # The Trust Center's files, its addresses left for the stand-in to fill in.
    root = os.path.join(demo, "trustcenter")
    shutil.copytree(FIXTURES, root)
    with open(os.path.join(root, "kolvan.xml"), encoding="utf-8") as f:
        config = f.read()
    config = re.sub(r"http://localhost:8098/kolvan/tc\d/velcrest", "@TC_URL@/rpc/center", config)
    config = config.replace("http://localhost:8098/kolvan", "@TC_URL@")
    with open(os.path.join(root, "kolvan.xml"), "w", encoding="utf-8") as f:
        f.write(config)

    env = dict(os.environ)
    env.update({
        "XDG_CONFIG_HOME": folders["config"],
        "XDG_DATA_HOME": folders["data"],
        "XDG_CACHE_HOME": folders["cache"],
        "XDG_RUNTIME_DIR": folders["runtime"],
        "XDG_DOCUMENTS_DIR": folders["Documents"],
        "PATH": os.path.join(PEERS, "bin") + os.pathsep + os.environ.get("PATH", ""),
        "KV_HINCLIENTINFO": os.path.join(folders["peers"], "hin-tool.json"),
    })

    children = []
    late_tc = None
    ending = threading.Event()
    try:
        tc_port = free_port()
        tc_argv = [sys.executable, os.path.join(PEERS, "trustcenter_standin.py"),
                   "--log", os.path.join(folders["peers"], "trustcenter.jsonl"),
                   "--root", root, "--max-seconds", "86400", "--port", str(tc_port),
                   "--knobs", json.dumps({"answers": {ZSR: [{"id": "answer-0001", "document": ANSWER}]}})]
        if args.late > 0:
            # Started once the application is up; its port is known already.
            def start_tc_late():
                if not ending.wait(args.late):
                    say("the Trust Center stand-in starts now, %g s after the application" % args.late)
                    children.append(start_peer(tc_argv, env)[0])
            late_tc = threading.Thread(target=start_tc_late, daemon=True)
        else:
            children.append(start_peer(tc_argv, env)[0])
        hin_knobs = {"listening": False, "tool_start_delay": args.late} if args.late > 0 else {}
        hin, hin_ports = start_peer([sys.executable, os.path.join(PEERS, "hin_standin.py"),
                             "--log", os.path.join(folders["peers"], "hin.jsonl"),
                             "--tool-file", env["KV_HINCLIENTINFO"], "--max-seconds", "86400",
                             "--knobs", json.dumps(hin_knobs)], env)
        children.append(hin)
        base = "http://127.0.0.1:%d" % tc_port
        say("Trust Center stand-in at %s, HIN client stand-in (proxy port %s)" % (base, hin_ports["proxy"]))
        subprocess.run([sys.executable, os.path.join(PEERS, "hin_standin.py"), "--write-whitelist",
                        "127.0.0.1:%d" % tc_port, "--data-home", folders["data"]],
                       check=True, stdout=subprocess.DEVNULL, env=env)

        # The application's resource configuration, pointing at the stand-in.
        resource = os.path.join(folders["install"], "share", "kolvan", "kolvan.xml")
        with open(resource, "w", encoding="utf-8") as f:
            f.write(config.replace("@TC_URL@", base))
        shutil.copy(os.path.join(root, "kolvan.xsd"), os.path.join(folders["install"], "share", "kolvan"))

        os.makedirs(os.path.join(folders["config"], "kolvan"))
        with open(os.path.join(folders["config"], "kolvan", DOMAIN + ".plist"), "wb") as f:
            plistlib.dump({
                "asasLogin": LOGIN,
                "workDir": work + "/",
                "inputDir": folders["Rechnungen"] + "/",
                "outputDir": folders["Antworten"] + "/",
                "zsrDownFilter": ZSR,
                "withArchive": True,
                "trustCenterID": 1,
                "downUrl": base + "/down",
                "certUrl": base + "/certs",
            }, f)
        for name in sorted(os.listdir(os.path.join(FIXTURES, "invoices"))):
            shutil.copy(os.path.join(FIXTURES, "invoices", name), folders["Rechnungen"])

        app = [os.path.join(folders["install"], "bin", "KolvanTamber"), "--demo", "--screenshot", screenshot,
               "--launch-screenshot", launch_shot, "--demo-timeout", str(args.timeout)]
        quit_after = args.quit_after_run
        use_xvfb = args.xvfb == "always" or (args.xvfb == "auto" and not has_display())
        if use_xvfb:
            if not shutil.which("xvfb-run"):
                raise SystemExit("run: there is no display and no xvfb-run (apt-get install xvfb xauth)")
            say("no display: running under xvfb-run; the screenshot of the main window goes to " + screenshot)
            app = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"] + app
            quit_after = True
        else:
            say("the screenshot of the main window goes to " + screenshot + "; end the application from its menu")
        if quit_after:
            app.append("--quit-after-demo")
        say("demonstration folder " + demo)
        if args.late > 0:
            say("the peers come %g s late" % args.late)
            late_tc.start()
        status = subprocess.run(app, env=env).returncode
    finally:
        ending.set()
        if late_tc and late_tc.is_alive():
            late_tc.join()
        stop(children)

    archived = sorted(os.path.join(day, name) for day in os.listdir(os.path.join(work, "archive"))
                      for name in os.listdir(os.path.join(work, "archive", day))) \
        if os.path.isdir(os.path.join(work, "archive")) else []
    say("archived invoices: " + (", ".join(archived) or "none"))
    say("answers: " + (", ".join(sorted(os.listdir(folders["Antworten"]))) or "none"))
    return status


if __name__ == "__main__":
    sys.exit(main())
