"""Texts that a client chooses reach the log with their control characters
escaped: a direct-tcpip host or a certificate's key id holding a line feed
stays inside its own log line, and ordinary text reads as it is."""

import base64
import os
import re
import unittest

import jump_support as js

PEER = r"Some\(127\.0\.0\.1:\d+\)"
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) tovira_relay(::\w+)?: .*")
FORGED = "2001-01-01t00:00:00.000000z  warn tovira_relay: forged"


@unittest.skipIf(js.asyncssh is None, "needs asyncssh")
class LogEscapingTest(unittest.TestCase):
    def test_control_characters_from_the_client_stay_in_their_line(self):
        work = js.Work()
        self.addCleanup(work.cleanup)
        ca_key = os.path.join(work.dir, "ca")
        js.keygen("-t", "ed25519", "-N", "", "-f", ca_key)
        with open(ca_key + ".pub") as f:
            daemon = base64.b64decode(f.read().split()[1])[-32:].hex()
        user = js.UserKey(work.dir, ca_key, key_id=f"e2e\n{FORGED}")
        # Trimmed and lower-cased before the check, so written in lower case here.
        host = f"evil\r\n{FORGED}\x1b[2j"

        with js.LoggedRelay() as relay:
            relay.startup()

            async def run():
                conn = await js.connect_with_cert(relay.port, user)
                async with conn:
                    with self.assertRaises(js.asyncssh.ChannelOpenError) as refused:
                        await js.open_forward(conn, host, 22)
                    self.assertEqual(refused.exception.code, 1)

            js.run_async(run())
            log = relay.wait_log(r"refused forward to")
            # Every line after the start-up lines is a whole log line.
            for line in log.splitlines()[3:]:
                self.assertRegex(line, LOG_LINE)
            forged = re.escape(FORGED)
            self.assertRegex(log, rf"(?m) INFO tovira_relay: {PEER}: certificate e2e\\n{forged} for daemon {daemon}$")
            self.assertRegex(log, rf"(?m) WARN tovira_relay: {PEER}: refused forward to "
                                  rf"evil\\r\\n{forged}\\u\{{1b\}}\[2j:22 \(not proven by certificate\)$")


if __name__ == "__main__":
    unittest.main()
