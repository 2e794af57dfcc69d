"""The rig's own logic without servers: the nginx configuration, the cut
rules, the edge's log and cache rules, the statistics; and the faulty
origin's answers, from one started on 127.0.0.1 for a moment. Run with
`python3 -m unittest lvrig.rig_unit_test` from tests/ (CTest: lvrig_unit_test)."""

import math
import os
import shutil
import socket
import tempfile
import unittest

from lvrig import check, edge, faulty_origin, netns, nginx, rollout, stats, swarm
from lvrig.proc import RigError, free_port, kept_port


def site(**changes):
    base = dict(root="/srv/site", listen="127.0.0.1:8443", cert="/t/server.pem", key="/t/server.key")
    base.update(changes)
    return nginx.Site(**base)


class NginxConfigTest(unittest.TestCase):
    def test_workers_run_as_the_given_user_and_are_never_left_to_the_default(self):
        cases = [(("www-data", "www-data"), "user www-data www-data;"), (None, None)]
        for user, line in cases:
            with self.subTest(user=user):
                text = nginx.render_config("/s", site(), user)
                lines = text.splitlines()
                if line:
                    self.assertEqual(lines[0], line)
                else:
                    self.assertFalse(any(l.startswith("user ") for l in lines))

    def test_everything_it_writes_stays_in_its_folder(self):
        text = nginx.render_config("/state", site(), None)
        for directive in ("pid", "error_log", "access_log", "client_body_temp_path", "proxy_temp_path",
                          "fastcgi_temp_path", "uwsgi_temp_path", "scgi_temp_path"):
            with self.subTest(directive=directive):
                values = [l.split()[1] for l in text.splitlines() if l.strip().startswith(directive + " ")]
                self.assertEqual(len(values), 1)
                self.assertTrue(values[0].startswith("/state/"), values[0])

    def test_options_become_their_directives(self):
        cases = [
            (dict(), [], ["limit_rate", "send_timeout", "server_name", "$http_range", "return "]),
            (dict(limit_rate="200k"), ["    limit_rate 200k;"], []),
            (dict(send_timeout_s=10), ["  send_timeout 10s;"], []),
            (dict(server_names="127.0.0.1 localhost"), ["    server_name 127.0.0.1 localhost;"], []),
            (dict(log_range=True), ["  log_format lv '\"$request\" $status $body_bytes_sent \"$http_range\"';"], []),
            (dict(access_log=False), ["  access_log off;"], ["access.log"]),
            (dict(log_combined=True), ["  access_log /s/access.log combined;"], ["access.log lv;"]),
        ]
        for changes, present, absent in cases:
            with self.subTest(changes=changes):
                text = nginx.render_config("/s", site(**changes), None)
                for line in present:
                    self.assertIn(line, text.splitlines())
                for word in absent:
                    self.assertNotIn(word, text)

    def test_fault_answers_come_before_the_catch_all(self):
        faults = (nginx.FaultAnswer("/launcher/linux/manifest.json", "/f/manifest", 503),
                  nginx.FaultAnswer("/launcher/linux/manifest/", "/f/signature", 500, prefix=True),
                  nginx.FaultAnswer("/", "/f/launcher", 502, prefix=True))
        lines = nginx.render_config("/s", site(faults=faults), None).splitlines()
        self.assertIn("    location = /launcher/linux/manifest.json { if (-f /f/manifest) { return 503; } }", lines)
        self.assertIn("    location /launcher/linux/manifest/ { if (-f /f/signature) { return 500; } }", lines)
        self.assertIn("    location / { if (-f /f/launcher) { return 502; } }", lines)
        # nginx refuses two "location /" blocks.
        self.assertEqual(sum(l.strip().startswith("location / ") for l in lines), 1)

    def test_a_webdav_side_shares_the_root_and_loads_its_module_first(self):
        text = nginx.render_config("/s", site(webdav_listen="127.0.0.1:8080"), ("nobody", "nogroup"))
        lines = text.splitlines()
        self.assertEqual(lines[:2], ["user nobody nogroup;", f"load_module {nginx.DAV_MODULE};"])
        dav = lines.index("    listen 127.0.0.1:8080;")
        self.assertEqual(lines[dav + 1], "    root /srv/site;")
        self.assertIn("    dav_ext_methods PROPFIND OPTIONS;", lines[dav:])
        self.assertIn("    client_max_body_size 0;", lines[dav:])
        # Without it, no module and no PUT anywhere.
        plain = nginx.render_config("/s", site(), None)
        for word in ("load_module", "dav_methods"):
            self.assertNotIn(word, plain)

    def test_no_cache_shares_a_location_with_a_fault_on_the_same_path(self):
        path = "/launcher/linux/manifest.json"
        faults = (nginx.FaultAnswer(path, "/f/manifest", 503),)
        cases = [((), f'    location = {path} {{ add_header Cache-Control "no-cache"; }}'),
                 (faults, f'    location = {path} {{ add_header Cache-Control "no-cache"; '
                          'if (-f /f/manifest) { return 503; } }')]
        for given, line in cases:
            with self.subTest(faults=given):
                lines = nginx.render_config("/s", site(no_cache=(path,), faults=given), None).splitlines()
                self.assertIn(line, lines)
                self.assertEqual(sum(l.strip().startswith(f"location = {path} ") for l in lines), 1)

    def test_an_origin_fault_passes_the_request_on_in_table_order(self):
        faults = (nginx.FaultAnswer("/", "/f/range_refused", 403, prefix=True, ranged_only=True),
                  nginx.FaultAnswer("/", "/f/short", 0, prefix=True, origin="http://127.0.0.1:8080/short-206/"),
                  nginx.FaultAnswer("/", "/f/stall", 0, prefix=True, origin="http://127.0.0.1:8080/stall-once/"))
        lines = nginx.render_config("/s", site(faults=faults), None).splitlines()
        block = next(l for l in lines if l.startswith("    location / "))
        refusal = block.index("return 403;")
        short = block.index("if (-f /f/short) { rewrite ^/(.*)$ /lv-origin-0/$1 last; }")
        stall = block.index("if (-f /f/stall) { rewrite ^/(.*)$ /lv-origin-1/$1 last; }")
        self.assertLess(refusal, short)
        self.assertLess(short, stall)
        self.assertIn("    location /lv-origin-0/ { internal; proxy_pass http://127.0.0.1:8080/short-206/; }", lines)
        self.assertIn("    location /lv-origin-1/ { internal; proxy_pass http://127.0.0.1:8080/stall-once/; }", lines)

    def test_several_sites_are_one_server_each_in_one_http_block(self):
        sites = [site(), site(root="/srv/other", listen="127.0.0.1:9443")]
        lines = nginx.render_config("/s", sites, None, workers=2, connections=4096).splitlines()
        self.assertEqual(sum(l == "  server {" for l in lines), 2)
        self.assertEqual(sum(l.startswith("http ") for l in lines), 1)
        for line in ("    root /srv/site;", "    root /srv/other;", "    listen 127.0.0.1:9443 ssl;",
                     "worker_processes 2;", "events { worker_connections 4096; }"):
            self.assertIn(line, lines)


class ReachableFolderTest(unittest.TestCase):
    def test_the_folder_is_open_to_others_and_named_where_asked(self):
        with tempfile.TemporaryDirectory() as d:
            old = os.umask(0o077)  # a CI job's umask must not close it
            try:
                path = nginx.reachable_folder("lv-rig-unit-", named_in=os.path.join(d, "work"))
            finally:
                os.umask(old)
            try:
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o755)
                with open(os.path.join(d, "work", "where")) as f:
                    self.assertEqual(f.read(), path + "\n")
            finally:
                os.rmdir(path)


class FreshFolderTest(unittest.TestCase):
    def test_every_folder_down_to_the_inner_one_is_new_and_open(self):
        with tempfile.TemporaryDirectory() as d:
            work = os.path.join(d, "work")
            os.makedirs(os.path.join(work, "old"))
            old = os.umask(0o077)
            try:
                cases = [("", work), ("root", os.path.join(work, "root")),
                         ("site/launcher/linux", os.path.join(work, "site/launcher/linux"))]
                for inside, want in cases:
                    with self.subTest(inside=inside):
                        self.assertEqual(check.fresh_folder(work, inside), want)
                        self.assertFalse(os.path.exists(os.path.join(work, "old")))
                        folder = want
                        while folder != d:
                            self.assertEqual(os.stat(folder).st_mode & 0o777, 0o755, folder)
                            folder = os.path.dirname(folder)
                        os.makedirs(os.path.join(work, "old"))
            finally:
                os.umask(old)


class KeptPortTest(unittest.TestCase):
    def test_a_port_is_kept_only_while_nothing_listens_on_it(self):
        with tempfile.TemporaryDirectory() as d, socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            busy = taken.getsockname()[1]
            path = os.path.join(d, "port")
            first = kept_port(path)  # no file yet
            cases = [(f"{first}\n", first), (f"{busy}\n", None), ("not a port\n", None), ("70000\n", None)]
            for text, want in cases:
                with self.subTest(text=text):
                    with open(path, "w") as f:
                        f.write(text)
                    port = kept_port(path)
                    if want is not None:
                        self.assertEqual(port, want)
                    else:
                        self.assertNotEqual(port, busy)
                        self.assertTrue(20000 <= port < 60000, port)
                    with open(path) as f:
                        self.assertEqual(f.read(), f"{port}\n")


class CutRulesTest(unittest.TestCase):
    def rules(self, text, prefix):
        return [l for l in text.splitlines() if l.startswith(prefix)]

    def test_each_size_gets_one_mark_in_turn(self):
        text = netns.cut_rules(443, [100, 200, 300])
        marks = self.rules(text, "-A lv_cut_mark")
        cuts = self.rules(text, "-A lv_cut ")
        self.assertEqual(len(marks), 3)
        for i, (mark, cut, size) in enumerate(zip(marks, cuts, (100, 200, 300))):
            with self.subTest(size=size):
                self.assertIn(f"--every 3 --packet {i} -j CONNMARK --set-mark {i + 1}", mark)
                self.assertIn(f"--mark {i + 1} ", cut)
                self.assertIn(f"--connbytes {size}: --connbytes-dir reply", cut)
                self.assertIn("! --tcp-flags RST RST", cut)
                self.assertTrue(cut.endswith("-j REJECT --reject-with tcp-reset"))

    def test_no_cut_flushes_every_chain_and_adds_nothing(self):
        text = netns.cut_rules(443)
        for chain in (":lv_cut_mark", ":lv_cut ", ":lv_stall "):
            self.assertIn(chain, text)
        self.assertEqual(self.rules(text, "-A "), [])
        self.assertEqual(text.count("COMMIT"), 2)

    def test_a_stall_drops_the_servers_packets(self):
        stall = self.rules(netns.cut_rules(8443, stall_bytes=4096), "-A lv_stall")
        self.assertEqual(stall, ["-A lv_stall -p tcp --sport 8443 -m connbytes --connbytes 4096: "
                                 "--connbytes-dir reply --connbytes-mode bytes -j DROP"])

    def test_refusing_resets_each_new_connection_and_nothing_else(self):
        refuse = self.rules(netns.cut_rules(443, refuse_new=True), "-A ")
        self.assertEqual(refuse, ["-A lv_cut -p tcp --dport 443 --syn -j REJECT --reject-with tcp-reset"])

    def test_sizes(self):
        self.assertEqual(netns.parse_sizes("16,24", 1 << 20), [16 << 20, 24 << 20])
        for bad in ("", "0", "-1", "1.5", "16,,24", "x"):
            with self.subTest(text=bad):
                with self.assertRaises(RigError):
                    netns.parse_sizes(bad, 1)


class EdgeTest(unittest.TestCase):
    def test_log_lines(self):
        cases = [
            ('"GET launcher/linux/lv-launcher" 200 4194304 TCP_HIT 0 1734400000.125\n',
             edge.LogLine("GET", "launcher/linux/lv-launcher", 200, 4194304, "TCP_HIT", 0, 1734400000.125)),
            ('"GET .edge-ready-probe" 404 153 TCP_MISS 404 1734400000.000\n',
             edge.LogLine("GET", ".edge-ready-probe", 404, 153, "TCP_MISS", 404, 1734400000.0)),
            ("half a line\n", None),
            ("", None),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(edge.parse_log_line(text), expected)

    def test_log_bytes_leaves_the_probes_out(self):
        with tempfile.NamedTemporaryFile("w", delete=False) as f:
            f.write('"GET manifest.json" 200 100 TCP_MISS 200 1.0\n"GET .edge-ready-probe" 404 153 TCP_MISS 404 1.0\n'
                    '"GET lv-launcher" 200 900 TCP_HIT 0 2.0\n')
        try:
            self.assertEqual(edge.log_bytes(f.name), 1000)
        finally:
            os.remove(f.name)

    def test_the_manifest_rule_and_the_file_rule_never_both_match(self):
        import re
        rules = [line.split()[0].split("=", 1)[1] for line in edge.cache_rules(3, 600).splitlines()]
        self.assertEqual(len(rules), 2)
        for path, which in (("/launcher/linux/manifest.json", 0), ("/launcher/linux/manifest.json.minisig", 0),
                            ("/launcher/linux/lv-launcher", 1), ("/launcher/linux/manifest.json.old", 1)):
            with self.subTest(path=path):
                self.assertEqual([bool(re.search(r, path)) for r in rules], [i == which for i in range(2)])


class StatsTest(unittest.TestCase):
    def test_summary(self):
        cases = [([3, 1, 2], (1, 2, 3)), ([4, 1, 3, 2], (1, 2, 4)), ([5], (5, 5, 5))]
        for values, expected in cases:
            with self.subTest(values=values):
                self.assertEqual(stats.summary(values)[:3], expected)
        self.assertTrue(all(math.isnan(v) for v in stats.summary([])[:3]))

    def test_pairs_and_verdicts(self):
        self.assertEqual(stats.paired_ratios([2, 3, 4], [1, 0, 2]), [2.0, 2.0])
        self.assertEqual(stats.paired_diffs([2, 3], [1, 5]), [1, -2])
        self.assertEqual([stats.verdict(v, g) for v, g in ((1.0, 1.2), (1.3, "1.2"), (9, ""), (9, None), (math.nan, 1))],
                         ["met", "MISSED", "", "", ""])

    def test_baseline(self):
        with tempfile.NamedTemporaryFile("w", delete=False) as f:
            f.write("# name value\nupdate_1g_ratio 1.25\nbroken line here\n")
        try:
            baseline = stats.load_baseline(f.name)
        finally:
            os.remove(f.name)
        self.assertEqual(baseline, {"update_1g_ratio": 1.25})
        self.assertEqual(stats.against_baseline(1.5, baseline["update_1g_ratio"]), "+20.0%")
        self.assertEqual(stats.against_baseline(1.5, None), "")
        self.assertEqual(stats.load_baseline("/nonexistent/baseline"), {})


class FaultyOriginTest(unittest.TestCase):
    ETAG = '"5f5e100-2dc6c0"'
    DATE = "Sun, 13 Sep 2020 12:26:40 GMT"

    def test_ranges_as_nginx_answers_them_and_the_cap(self):
        size, cap = 3_000_000, faulty_origin.SHORT_206_CAP
        cases = [
            ("no Range", None, None, None, (200, 0, size - 1)),
            ("open-ended", "bytes=100-", None, None, (206, 100, size - 1)),
            ("open-ended, capped", "bytes=100-", None, cap, (206, 100, 100 + cap - 1)),
            ("capped near the end", "bytes=2500000-", None, cap, (206, 2500000, size - 1)),
            ("closed ranges are never capped", "bytes=0-1999999", None, cap, (206, 0, 1999999)),
            ("past the end", "bytes=3000000-", None, cap, (416, 0, -1)),
            ("If-Range with the ETag", "bytes=10-", self.ETAG, None, (206, 10, size - 1)),
            ("If-Range with the date", "bytes=10-", self.DATE, None, (206, 10, size - 1)),
            ("If-Range of another version", "bytes=10-", '"1-2"', cap, (200, 0, size - 1)),
            ("a form it does not honour", "bytes=-500", None, cap, (200, 0, size - 1)),
            ("two ranges", "bytes=0-1,5-9", None, cap, (200, 0, size - 1)),
        ]
        for name, range_field, if_range, given_cap, expected in cases:
            with self.subTest(name):
                self.assertEqual(faulty_origin.answer_range(range_field, if_range, self.ETAG, self.DATE, size,
                                                            given_cap), expected)

    def test_a_live_origin_caps_ranges_and_goes_silent_once(self):
        work = tempfile.mkdtemp(prefix="lvrig-origin-")
        self.addCleanup(shutil.rmtree, work, True)
        root, flags = os.path.join(work, "root"), os.path.join(work, "flags")
        os.makedirs(root)
        os.makedirs(flags)
        body = os.urandom(1_500_000)
        with open(os.path.join(root, "launcher"), "wb") as f:
            f.write(body)
        origin = faulty_origin.FaultyOrigin(os.path.join(work, "state"))
        port = free_port()
        origin.start(root, port, flags)
        self.addCleanup(origin.stop)

        def get(path, extra="", stall_after=None):
            # Head and body, read until the server closes; with stall_after,
            # until that many body bytes came, and then whether the
            # connection stays open and quiet for a moment.
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(f"GET {path} HTTP/1.0\r\n{extra}\r\n".encode())
                got = b""
                while stall_after is None or len(got.partition(b"\r\n\r\n")[2]) < stall_after:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                quiet = False
                if stall_after is not None:
                    s.settimeout(0.3)
                    try:
                        s.recv(1)
                    except socket.timeout:
                        quiet = True
            head, _, rest = got.partition(b"\r\n\r\n")
            return head.decode(), rest, quiet

        head, rest, _ = get("/short-206/launcher", "Range: bytes=1000-\r\n")
        self.assertIn("HTTP/1.0 206", head)
        self.assertIn("Content-Range: bytes 1000-1000999/1500000", head)
        self.assertEqual(rest, body[1000:1001000])

        with open(os.path.join(flags, faulty_origin.STALL_FLAG), "w") as f:
            f.write("4096\n")
        # An answer no longer than the count leaves the stall for a later one.
        head, rest, _ = get("/stall-once/launcher", "Range: bytes=1495904-\r\n")
        self.assertIn("HTTP/1.0 206", head)
        self.assertEqual(rest, body[1495904:])
        head, rest, quiet = get("/stall-once/launcher", stall_after=4096)
        self.assertIn("Content-Length: 1500000", head)
        self.assertEqual(rest, body[:4096])
        self.assertTrue(quiet, "the connection closed or brought more after the stall")
        self.assertEqual(sorted(os.listdir(flags)), [faulty_origin.STALL_FLAG + ".taken"])
        head, rest, _ = get("/stall-once/launcher")
        self.assertEqual(rest, body)


class SwarmTest(unittest.TestCase):
    def test_old_players_are_spread_through_the_swarm(self):
        for percent, players in ((50, 40), (25, 200), (0, 10), (100, 10)):
            with self.subTest(percent=percent):
                kinds = [swarm.old_player(i, percent) for i in range(players)]
                self.assertEqual(sum(kinds), players * percent // 100)
                if 0 < percent < 100:
                    half = players // 2
                    self.assertAlmostEqual(sum(kinds[:half]), sum(kinds[half:]), delta=1)


class RolloutTest(unittest.TestCase):
    # The program's own vectors (tests/worker/staged_choice_test.cpp): the rig
    # and the program agree on every player's bucket.
    STAGED = "35124b4e7639daa4ea09f22f5b32a86751347a1a032197f5208068d3ac1baabc"

    def test_buckets_are_the_programs(self):
        cases = [("00000000000000000000000000000000", 44), ("ffffffffffffffffffffffffffffffff", 69),
                 ("000102030405060708090a0b0c0d0e0f", 41), ("00112233445566778899aabbccddeeff", 90),
                 ("00000000000000000000000000000030", 0), ("00000000000000000000000000000010", 99)]
        for hex_id, want in cases:
            with self.subTest(id=hex_id):
                self.assertEqual(rollout.bucket(bytes.fromhex(hex_id), self.STAGED), want)

    def test_an_id_file_reads_only_in_its_own_form(self):
        cases = [("00112233445566778899aabbccddeeff\n", True), ("00112233445566778899aabbccddeeff", True),
                 ("00112233445566778899AABBCCDDEEFF\n", False), ("0011\n", False), ("", False),
                 ("00112233445566778899aabbccddeeff\n\n", False)]
        with tempfile.TemporaryDirectory() as d:
            self.assertIsNone(rollout.player_id(d))
            for text, valid in cases:
                with self.subTest(text=text):
                    with open(os.path.join(d, rollout.PLAYER_ID_NAME), "w") as f:
                        f.write(text)
                    got = rollout.player_id(d)
                    self.assertEqual(got, bytes.fromhex("00112233445566778899aabbccddeeff") if valid else None)


if __name__ == "__main__":
    unittest.main()
