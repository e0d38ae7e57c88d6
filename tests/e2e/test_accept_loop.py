"""The accept loop: a failed session set-up is logged once and the relay
keeps accepting; a client that ends with a disconnect message is not logged;
many connections from one address are all accepted."""

import os
import socket
import time
import unittest

import jump_support as js


@unittest.skipIf(js.asyncssh is None, "needs asyncssh")
class AcceptLoopTest(unittest.TestCase):
    def test_session_errors_and_clean_ends(self):
        work = js.Work()
        try:
            key_path = os.path.join(work.dir, "user")
            js.keygen("-t", "ed25519", "-N", "", "-f", key_path)
            with js.LoggedRelay() as relay:
                relay.startup()
                # Closed before any version line.
                with socket.create_connection(("127.0.0.1", relay.port), timeout=10):
                    pass
                relay.wait_log(r"(?m)WARN tovira_relay: session error: .+$")

                async def run():
                    conns = []
                    for _ in range(20):
                        conns.append(await js.connect_plain_key(relay.port, key_path))
                    for conn in conns:
                        conn.close()
                        await conn.wait_closed()

                js.run_async(run())
                time.sleep(0.5)
                log = relay.log()
                self.assertEqual(log.count("session error"), 1, log)
                self.assertIsNone(relay.proc.poll())
        finally:
            work.cleanup()


if __name__ == "__main__":
    unittest.main()
