"""Clients of a station's page for its test, its benchmark and its screenshot: free loopback
ports for the slots, headless Chromium, and clients that misbehave. Loopback only."""
import os
import shutil
import socket
import threading


def free_udp_ports(count):
    """count distinct free UDP ports of 127.0.0.1."""
    sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(count)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def chromium(*flags):
    """Headless Chromium driven by chromedriver (Debian's chromium, chromium-driver and
    python3-selenium; TARVEL_CHROMIUM and TARVEL_CHROMEDRIVER name others)."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    browser = os.environ.get("TARVEL_CHROMIUM") or shutil.which("chromium")
    driver = os.environ.get("TARVEL_CHROMEDRIVER") or shutil.which("chromedriver")
    if not browser or not driver:
        raise RuntimeError("chromium and chromedriver are needed (Debian: chromium chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", *flags):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium does not start as root without it
    return webdriver.Chrome(service=Service(driver), options=options)


def hostile_clients(port, stop):
    """Threads (not started) that, until stop is set, hold 500 connections without a byte and
    20 live streams whose 1 KiB receive buffers are never read, and send garbage from two more;
    the held connections are closed when stop is set (and no more are made)."""
    held = []

    def hold():
        for k in range(520):
            if stop.is_set():
                break
            try:
                c = socket.socket()
                c.settimeout(0.5)
                stream = k < 20
                if stream:
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
                c.connect(("127.0.0.1", port))
                if stream:
                    c.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
                held.append(c)
            except OSError:
                pass
        stop.wait()
        for c in held:
            c.close()

    def garbage():
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5) as c:
                    c.sendall(os.urandom(2048) + b"\r\n\r\n")
            except OSError:
                pass

    return [threading.Thread(target=f, daemon=True) for f in (hold, garbage, garbage)]
