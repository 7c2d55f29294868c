#!/usr/bin/python3
"""The web panel in a real browser: Debian's chromium, headless, driven by
Selenium through chromedriver, against the real zorvaned on a simulated
unit (zorvane-unit on a pseudo-terminal) and keyed by Hamlib's real rigctl.

Run by CTest, one test a run:
    web_panel_browser_test.py PanelTest.test_page_shows_rx
with ZORVANED, ZORVANE_UNIT, RIGCTL and RIGCTLD naming the programs in
the environment. Exits 77 (skipped) when chromium, chromedriver or Selenium is
missing, unless ZORVANE_REQUIRE_BROWSER=1 (CI), where that is a failure.

Nothing leaves this machine: the servers listen on 127.0.0.1, and the
browser sends whatever is not for loopback to a proxy that is not there.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PATIENCE = 30  # seconds: generous, for a busy machine with two cores

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


def missing_browser():
    """What is missing for the browser tests, or None."""
    for program in (CHROMIUM, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            return program + " is not installed"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "Selenium for Python (python3-selenium) is not installed"
    return None


class Output:
    """The lines a child process writes, read on a thread of their own."""

    def __init__(self, stream, prefix):
        self._lines = []
        self._condition = threading.Condition()
        self._prefix = prefix
        self._stream = stream
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._condition:
                self._lines.append(line)
                self._condition.notify_all()

    def close(self):
        """After the process ended: the rest read, the pipe closed."""
        self._thread.join(PATIENCE)
        self._stream.close()

    def lines(self):
        with self._condition:
            return list(self._lines)

    def wait_for(self, predicate, what, patience=PATIENCE):
        """The first line (of all so far) for which predicate holds."""
        deadline = time.monotonic() + patience
        with self._condition:
            while True:
                for line in self._lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%s: no line %s in time; it wrote:\n%s"
                                         % (self._prefix, what, "\n".join(self._lines)))
                self._condition.wait(left)

    def text(self):
        return "\n".join(self.lines())


class Station:
    """A simulated unit on Com3 of a private ports directory, and zorvaned
    on it with the rigctl port and the web panel on ports the system picks
    (or the web port given)."""

    def __init__(self, home, web_port=0, environment=None, extra=(), rig=False):
        self.home = home
        self.rigctld = None
        self.environment = dict(os.environ)
        self.environment.update({"XDG_CONFIG_HOME": home, "XDG_RUNTIME_DIR": os.path.join(home, "runtime")})
        self.environment.pop("JOURNAL_STREAM", None)
        self.environment.update(environment or {})
        os.makedirs(os.path.join(home, "runtime"), mode=0o700, exist_ok=True)
        ports = os.path.join(home, "zorvane", "ports")
        self.unit = subprocess.Popen(
            [os.environ["ZORVANE_UNIT"], "--ports-dir", ports, "--port", "3", "--verbose"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.environment)
        self.unit_output = Output(self.unit.stdout, "zorvane-unit")
        self.unit_output.wait_for(lambda line: "Com3 -> " in line, "naming its link")
        self.server = None
        if rig:
            extra = tuple(extra) + ("--rig", "127.0.0.1:%d" % self.start_rigctld())
        self.start_server(web_port, extra)

    def start_rigctld(self):
        """Hamlib's dummy transceiver, with PTT of its own, as the
        transceiver's rigctld; its port."""
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        self.rigctld = subprocess.Popen([os.environ["RIGCTLD"], "-m", "1", "-P", "RIG", "-T", "127.0.0.1",
                                         "-t", str(port)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return port
            except OSError:
                if self.rigctld.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("rigctld did not listen on port %d" % port)
                time.sleep(0.02)

    def start_server(self, web_port=0, extra=()):
        arguments = [os.environ["ZORVANED"], "--port", "Com3", "--listen", "127.0.0.1:0", "--flrig", "off",
                     "--web", "127.0.0.1:%d" % web_port, "--verbose"] + list(extra)
        self.server = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, env=self.environment)
        self.log = Output(self.server.stderr, "zorvaned")
        rigctl = self.log.wait_for(lambda line: "listening for rigctl on 127.0.0.1:" in line, "for rigctl")
        self.rigctl_port = int(re.search(r"127\.0\.0\.1:(\d+)", rigctl).group(1))
        web = self.log.wait_for(lambda line: "listening for the web panel on 127.0.0.1:" in line, "for the panel")
        self.web_port = int(re.search(r"127\.0\.0\.1:(\d+)", web).group(1))

    def stop_server(self):
        """Ends the server as systemd would; it must end well (status 0:
        the unit back in RX, nothing left behind)."""
        if self.server and self.server.poll() is None:
            self.server.send_signal(signal.SIGTERM)
            status = self.server.wait(PATIENCE)
            self.log.close()
            if status != 0:
                raise AssertionError("zorvaned ended with status %d:\n%s" % (status, self.log.text()))

    def close(self):
        try:
            self.stop_server()
        finally:
            self.close_unit()

    def close_unit(self):
        if self.rigctld and self.rigctld.poll() is None:
            self.rigctld.send_signal(signal.SIGTERM)
            self.rigctld.wait(PATIENCE)
        if self.unit.poll() is None:
            self.unit.send_signal(signal.SIGTERM)
            self.unit.wait(PATIENCE)
            self.unit_output.close()

    def url(self, host="127.0.0.1"):
        return "http://%s:%d/" % (host, self.web_port)

    def unit_state(self):
        """The state the simulated unit last replied with: 'R', 'T', or None
        before its first reply."""
        state = None
        for line in self.unit_output.lines():
            match = re.search(r"reply FA [0-9A-F]{2} ([0-9A-F]{2}) ", line)
            if match:
                state = chr(int(match.group(1), 16))
        return state

    def wait_for_unit(self, state):
        deadline = time.monotonic() + PATIENCE
        while self.unit_state() != state:
            if time.monotonic() > deadline:
                raise AssertionError("the unit did not reach %s; it is %s\n%s"
                                     % (state, self.unit_state(), self.log.text()))
            time.sleep(0.02)

    def rigctl(self, *command):
        result = subprocess.run([os.environ["RIGCTL"], "-m", "2", "-r", "127.0.0.1:%d" % self.rigctl_port]
                                + list(command), capture_output=True, text=True, timeout=PATIENCE)
        if result.returncode != 0 or "RPRT" in result.stdout + result.stderr:
            raise AssertionError("rigctl %s: %s%s" % (" ".join(command), result.stdout, result.stderr))
        return result.stdout

    def send_rigctl_line(self, line):
        """One raw line on the rigctl port, then q."""
        with socket.create_connection(("127.0.0.1", self.rigctl_port), timeout=PATIENCE) as connection:
            connection.sendall(line.encode() + b"\nq\n")
            while connection.recv(4096):
                pass


class PanelTest(unittest.TestCase):
    mobile = False

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="zorvane-web-")
        self.station = None
        self.driver = None

    def tearDown(self):
        try:
            if self.driver:
                self.driver.quit()
        finally:
            if self.station:
                self.station.close()
            shutil.rmtree(self.home, ignore_errors=True)

    def start(self, **station):
        self.station = Station(self.home, **station)
        self.driver = self.browser()

    def browser(self, mobile=False):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                         "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync", "--disable-default-apps",
                         "--disable-client-side-phishing-detection", "--disable-domain-reliability",
                         "--metrics-recording-only", "--password-store=basic",
                         # What is not for loopback goes to a proxy that is not there.
                         "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
                         "--user-data-dir=" + os.path.join(self.home, "browser"), "--window-size=1024,900"):
            options.add_argument(argument)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        if mobile:
            options.add_experimental_option("mobileEmulation", {
                "deviceMetrics": {"width": 360, "height": 740, "pixelRatio": 3.0, "touch": True, "mobile": True},
                "userAgent": "Mozilla/5.0 (Linux; Android 14) Mobile"})
        service = Service(executable_path=CHROMEDRIVER, log_path=os.path.join(self.home, "chromedriver.log"))
        return webdriver.Chrome(service=service, options=options)

    # ---- waiting for the page

    def wait(self, condition, what):
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            return WebDriverWait(self.driver, PATIENCE, poll_frequency=0.05).until(lambda driver: condition())
        except Exception as error:
            raise AssertionError("%s did not happen: %s\npage: %s\nserver:\n%s"
                                 % (what, error, self.text("connection"), self.station.log.text())) from None

    def element(self, id):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, id)

    def text(self, id):
        try:
            return self.element(id).text
        except Exception:
            return "(no element %s)" % id

    def wait_for_state(self, state):
        self.wait(lambda: self.element("state").text == state, "the page showing " + state)

    def open_panel(self, host="127.0.0.1"):
        self.driver.get(self.station.url(host))
        self.wait(lambda: self.element("tx").is_enabled(), "the panel connecting")

    def colours(self, id):
        return self.driver.execute_script(
            "const s = getComputedStyle(document.getElementById(arguments[0]));"
            "return [s.color, s.backgroundColor];", id)

    def hold_tx(self, seconds=1.5, touch=False):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.actions import interaction
        from selenium.webdriver.common.actions.action_builder import ActionBuilder
        from selenium.webdriver.common.actions.pointer_input import PointerInput

        button = self.element("tx")
        if touch:
            actions = ActionBuilder(self.driver, mouse=PointerInput(interaction.POINTER_TOUCH, "finger"))
            actions.pointer_action.move_to(button).pointer_down().pause(seconds).pointer_up()
            actions.perform()
        else:
            ActionChains(self.driver).click_and_hold(button).pause(seconds).release().perform()

    def web_requests(self, kind):
        """The server's verbose lines of the page's requests of a kind."""
        return [line for line in self.station.log.lines()
                if " web: " in line and '"request":"%s"' % kind in line]

    # ---- the tests

    def test_page_shows_rx(self):
        self.start()
        # By name, as through an SSH tunnel.
        self.open_panel("localhost")
        self.wait_for_state("RX")
        self.assertEqual(self.colours("state"), ["rgb(255, 255, 255)", "rgb(0, 255, 0)"])
        self.assertEqual(self.text("port"), "Com3")
        self.assertEqual(self.text("keyed"), "nobody")
        self.assertIn("Connected", self.text("connection"))
        self.assertTrue(self.element("rx").is_enabled())

    def test_rigctl_key_shows_tx_and_its_unkey_rx(self):
        self.start()
        self.open_panel()
        self.wait_for_state("RX")
        self.station.rigctl("T", "1")
        self.wait_for_state("TX")
        self.assertEqual(self.colours("state"), ["rgb(255, 255, 255)", "rgb(255, 0, 0)"])
        self.assertIn("(rigctl)", self.text("keyed"))
        self.assertRegex(self.text("tx-timeout"), r"^RX in \d")
        self.station.rigctl("T", "0")
        self.wait_for_state("RX")
        self.assertEqual(self.text("keyed"), "nobody")
        self.assertEqual(self.text("tx-timeout"), "not running")

    def test_transceiver_ptt_and_frequency_with_rig(self):
        self.start(rig=True)
        self.open_panel()
        self.wait_for_state("RX")
        self.wait(lambda: self.text("transceiver") == "PTT RX", "the transceiver's PTT")
        # The frequency as the transceiver last answered it to a client.
        self.station.rigctl("F", "14074000")
        self.station.rigctl("f")
        self.wait(lambda: self.text("frequency") == "14.074000 MHz", "the transceiver's frequency")
        self.station.rigctl("T", "1")
        self.wait_for_state("TX")
        self.wait(lambda: self.text("transceiver") == "PTT TX", "the transceiver keyed")
        self.station.rigctl("T", "0")
        self.wait(lambda: self.text("transceiver") == "PTT RX", "the transceiver unkeyed")
        self.wait_for_state("RX")

    def test_buttons_switch_the_unit(self):
        from selenium.webdriver.common.action_chains import ActionChains
        self.start()
        self.open_panel()
        self.wait_for_state("RX")
        self.station.wait_for_unit("R")
        # A click is not a hold: it keys nothing. RX's answer comes after
        # anything the click would have sent on the same socket.
        ActionChains(self.driver).click(self.element("tx")).perform()
        self.element("rx").click()
        self.wait(lambda: self.text("result").startswith("RX:"), "RX's answer")
        self.assertEqual(self.web_requests("key"), [])
        self.assertNotEqual(self.web_requests("unkey"), [])

        self.hold_tx()
        self.station.wait_for_unit("T")
        self.wait_for_state("TX")
        self.assertIn("(web)", self.text("keyed"))
        self.assertTrue(self.text("result").startswith("TX: done"), self.text("result"))
        self.element("rx").click()
        self.station.wait_for_unit("R")
        self.wait_for_state("RX")

    def test_closing_the_tab_while_keyed_brings_the_unit_back_to_rx(self):
        self.start()
        self.driver.get("about:blank")
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window("tab")
        self.open_panel()
        self.wait_for_state("RX")
        self.hold_tx()
        self.station.wait_for_unit("T")
        self.driver.close()
        self.driver.switch_to.window(first)
        self.station.wait_for_unit("R")
        self.station.log.wait_for(lambda line: " web: gone" in line, "of the page gone")

    def test_server_gone_is_said_plainly_and_the_page_connects_again(self):
        self.start()
        self.open_panel()
        self.wait_for_state("RX")
        port = self.station.web_port
        self.station.stop_server()
        self.wait(lambda: "server is gone" in self.text("connection"), "the page saying the server is gone")
        self.assertFalse(self.element("tx").is_enabled())
        self.assertFalse(self.element("rx").is_enabled())
        self.assertEqual(self.text("state"), "unknown")
        self.station.start_server(web_port=port)
        self.wait(lambda: self.element("tx").is_enabled(), "the page connecting again")
        self.wait_for_state("RX")

    def test_log_lines_are_shown_as_text(self):
        self.start()
        self.open_panel()
        markup = "<img src=x onerror=\"document.title='keyed'\"><b>bold</b>"
        self.station.send_rigctl_line(markup)
        self.wait(lambda: markup in self.text("log"), "the line in the page's log")
        counts = self.driver.execute_script(
            "const log = document.getElementById('log');"
            "return [log.querySelectorAll('img, b').length, document.title];")
        self.assertEqual(counts, [0, "Zorvane station"])
        self.assertLessEqual(len(self.driver.find_elements("css selector", "#log li")), 20)

    def test_no_token_no_state_and_no_keying_where_the_panel_is_remote(self):
        token_file = os.path.join(self.home, "web-token")
        self.start(environment={"ZORVANED_WEB_TREAT_AS_REMOTE": "1"}, extra=("--web-token", token_file))
        self.station.log.wait_for(lambda line: "made a new token in " + token_file in line, "of the new token")
        with open(token_file) as file:
            token = file.read().strip()
        self.assertNotIn(token, self.station.log.text())
        self.assertEqual(os.stat(token_file).st_mode & 0o777, 0o600)

        self.driver.get(self.station.url())
        self.wait(lambda: self.element("token-form").is_displayed(), "the token form")
        self.station.rigctl("T", "1")
        self.station.wait_for_unit("T")
        # Without the token the page has no state, cannot key, and its own
        # script's WebSocket is refused.
        self.assertEqual(self.text("state"), "unknown")
        self.assertFalse(self.element("tx").is_enabled())
        opened = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const ws = new WebSocket('ws://' + location.host + '/ws');"
            "ws.onopen = () => { ws.send(JSON.stringify({request: 'unkey'})); done('opened'); };"
            "ws.onclose = (e) => done('closed ' + e.code);")
        self.assertEqual(opened, "closed 1006")
        self.station.rigctl("T", "0")
        self.station.wait_for_unit("R")
        self.assertEqual(self.web_requests("key") + self.web_requests("unkey"), [])

        # A wrong token, then the right one.
        self.element("token-input").send_keys("not-the-token-at-all")
        self.element("token-input").submit()
        self.wait(lambda: self.element("token-wrong").is_displayed(), "the page saying the token is wrong")
        self.element("token-input").send_keys("  " + token + " ")  # as pasted
        self.element("token-input").submit()
        self.wait(lambda: self.element("tx").is_enabled(), "the panel connecting with its token")
        self.wait_for_state("RX")
        self.assertFalse(self.element("token-form").is_displayed())
        cookies = {cookie["name"]: cookie for cookie in self.driver.get_cookies()}
        self.assertTrue(cookies["zorvane-token"]["httpOnly"])
        self.assertEqual(cookies["zorvane-token"]["sameSite"], "Strict")
        self.assertNotIn(token, self.driver.execute_script("return document.cookie;"))
        self.hold_tx()
        self.station.wait_for_unit("T")

    def test_phone_screen_360_wide(self):
        self.station = Station(self.home)
        self.driver = self.browser(mobile=True)
        self.open_panel()
        self.wait_for_state("RX")
        width = self.driver.execute_script("return window.innerWidth;")
        self.assertEqual(width, 360)
        widths = self.driver.execute_script(
            "return [document.documentElement.scrollWidth, document.documentElement.clientWidth,"
            " document.body.scrollWidth];")
        self.assertLessEqual(widths[0], widths[1], widths)
        self.assertLessEqual(widths[2], widths[1], widths)
        for id in ("tx", "rx"):
            # Large, inside the screen's width, and the topmost thing where
            # a finger lands on it.
            box = self.driver.execute_script(
                "const b = document.getElementById(arguments[0]);"
                "b.scrollIntoView({block: 'center'});"
                "const r = b.getBoundingClientRect();"
                "const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                "return [r.left, r.right, r.width, r.height, b.contains(top)];", id)
            self.assertGreaterEqual(box[0], 0, (id, box))
            self.assertLessEqual(box[1], 360, (id, box))
            self.assertGreaterEqual(box[2], 120, (id, box))
            self.assertGreaterEqual(box[3], 48, (id, box))
            self.assertTrue(box[4], (id, box))
        # A long log line wraps instead of widening the page.
        self.station.send_rigctl_line("x" * 300)
        self.wait(lambda: "x" * 300 in self.text("log").replace("\n", ""), "the long line in the log")
        widths = self.driver.execute_script(
            "return [document.documentElement.scrollWidth, document.documentElement.clientWidth];")
        self.assertLessEqual(widths[0], widths[1], widths)
        # Held with a finger, TX keys.
        self.hold_tx(touch=True)
        self.station.wait_for_unit("T")
        self.wait_for_state("TX")


def main():
    missing = missing_browser()
    if missing:
        if os.environ.get("ZORVANE_REQUIRE_BROWSER") == "1":
            print("failed: %s, and the browser tests must run here" % missing)
            return 1
        print("skipped: %s" % missing)
        return 77
    for name in ("ZORVANED", "ZORVANE_UNIT", "RIGCTL", "RIGCTLD"):
        if not os.environ.get(name):
            print("%s must name its program" % name)
            return 64
    result = unittest.main(argv=sys.argv, exit=False, verbosity=2).result
    if not result.testsRun:
        print("no test ran")
        return 1
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
