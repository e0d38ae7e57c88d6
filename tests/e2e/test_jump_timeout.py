"""A machine that never answers: the forward is refused with code 2 once the
20-second dial limit has passed, and the relay logs the failed dial."""

import base64
import os
import socket
import time
import unittest

import jump_support as js


@unittest.skipIf(js.asyncssh is None, "needs asyncssh")
class SilentMachineTest(unittest.TestCase):
    def test_dial_gives_up_after_20_seconds(self):
        work = js.Work()
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))  # receives the handshake, never answers
        try:
            ca = os.path.join(work.dir, "machine")
            js.keygen("-t", "ed25519", "-N", "", "-f", ca)
            machine_id = base64.b64decode(open(ca + ".pub").read().split()[1])[-32:].hex()
            user = js.UserKey(work.dir, ca)
            port = silent.getsockname()[1]
            with js.LoggedRelay(env={"TOVIRA_RELAY_PEERS": f"{machine_id}@127.0.0.1:{port}"}) as relay:
                relay.startup()

                async def run():
                    conn = await js.connect_with_cert(relay.port, user)
                    async with conn:
                        started = time.monotonic()
                        with self.assertRaises(js.asyncssh.ChannelOpenError) as refused:
                            await js.open_forward(conn, machine_id)
                        return refused.exception, time.monotonic() - started

                refused, waited = js.run_async(run(), timeout=60)
                self.assertEqual(refused.code, 2)
                self.assertEqual(refused.reason, "Connect failed")
                self.assertGreaterEqual(waited, 19.5)
                self.assertLess(waited, 30)
                log = relay.wait_log(rf"connecting to {machine_id} failed")
                self.assertRegex(log, rf"(?m)WARN tovira_relay: Some\(127\.0\.0\.1:\d+\): connecting to {machine_id} "
                                      r"failed: Err\(Elapsed\(.*\)\)$")
                self.assertNotIn("forwarding to", log)
        finally:
            silent.close()
            work.cleanup()


if __name__ == "__main__":
    unittest.main()
