#!/usr/bin/env python3
"""The web page in a real browser (headless Chromium) against the daemon
binary on demo-like data: every view, permalinks, back and forward, and
that whatever the daemon returns is shown as text.

  browser_test.py BUILD_DIR SOURCE_DIR

Exits 77 (a skip for CTest) when Chromium, its driver or Selenium is
missing. Screenshots go to BUILD_DIR/web-screenshots/.
"""

import os
import sys
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import browser  # noqa: E402
import daemon_fixture  # noqa: E402
from daemon_fixture import MARKUP_ID, MARKUP_PATH  # noqa: E402

if browser.HAVE_SELENIUM:
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select

BUILD, SOURCE = None, None
DEMO = None
SHOTS = None


def setUpModule():
    global DEMO
    DEMO = daemon_fixture.Demo(BUILD, SOURCE).__enter__()


def tearDownModule():
    if DEMO:
        DEMO.__exit__(None, None, None)


class PageTest(unittest.TestCase):
    # Console lines a test provokes on purpose.
    expected_console = ()

    def setUp(self):
        self.b = browser.Browser()
        self.addCleanup(self.b.close)

    def tearDown(self):
        self.assertClean(self.b)

    def open(self, query=""):
        self.b.driver.get(DEMO.base + "/" + query)

    def assertClean(self, b):
        b.drain_logs()
        origin = DEMO.base + "/"
        foreign = [u for u in b.requests if not u.startswith(origin)]
        self.assertEqual(foreign, [], "requests to another origin")
        errors = [e["message"] for e in b.console if e["level"] == "SEVERE" and
                  not any(x in e["message"] for x in self.expected_console)]
        self.assertEqual(errors, [], "console errors")

    def query(self):
        return urllib.parse.parse_qs(urllib.parse.urlsplit(self.b.driver.current_url).query)

    def lookup(self, text):
        box = self.b.one("#q")
        box.clear()
        box.send_keys(text, Keys.ENTER)


class Overview(PageTest):
    def test_every_vantage_with_its_state_and_markup_as_text(self):
        self.open()
        self.b.wait(lambda d: len(self.b.css("table.overview tbody tr:not(.peers-row)")) ==
                    len(DEMO.ids))
        ids = [e.text for e in self.b.css("table.overview .vantage-id")]
        self.assertEqual(ids, DEMO.ids)
        # The markup vantage: its id and error are text, it stands out, and
        # nothing of it became an element.
        bad = self.b.css("table.overview tbody tr.attention")
        self.assertEqual(len(bad), 1)
        self.assertIn(MARKUP_PATH, bad[0].find_element("css selector", ".last-error").text)
        self.assertEqual(len(self.b.css("script")), 1)
        badges = [e.text for e in bad[0].find_elements("css selector", ".badge")]
        self.assertIn("error", badges)
        self.assertIn("EoR", self.b.css("table.overview tbody tr")[0].text)
        self.b.screenshot(SHOTS, "overview")

    def test_peers_open_in_place_and_stay_open_across_refresh_and_reload(self):
        self.open()
        button = self.b.one('button[aria-label="Peers of leaf1.demo.example"]')
        button.click()
        self.b.wait(lambda d: self.b.css("tr.peers-row:not([hidden]) table.peers tbody tr"))
        peers = self.b.css("tr.peers-row:not([hidden]) table.peers tbody tr")
        self.assertEqual(len(peers), 5)
        self.assertIn("Active", peers[2].text)
        self.assertEqual(self.query().get("peers"), ["leaf1.demo.example"])
        # One refresh later the focus is where it was.
        self.b.driver.execute_script("arguments[0].focus()", button)
        self.b.wait(lambda d: d.execute_script(
            "return document.querySelector('p.status').textContent") != "loading…")
        first = self.b.driver.execute_script("return document.querySelector('p.status').textContent")
        self.b.wait(lambda d: d.execute_script(
            "return document.querySelector('p.status').textContent") != first, 12)
        self.assertEqual(self.b.driver.switch_to.active_element, button)
        self.b.screenshot(SHOTS, "overview-peers")
        self.b.driver.refresh()
        self.b.wait(lambda d: self.b.css("tr.peers-row:not([hidden]) table.peers tbody tr"))


class Lookup(PageTest):
    def cards(self):
        return self.b.css(".cards article.card")

    def test_address_fans_out_with_the_disagreement_marked(self):
        self.open()
        self.lookup("192.0.2.7")
        self.b.wait(lambda d: len(self.cards()) == len(DEMO.ids))
        self.assertEqual(self.query()["q"], ["192.0.2.7"])
        verdict = self.b.one(".verdict").text
        self.assertIn("disagree", verdict)
        self.assertIn("next hop", verdict)
        by = {c.get_attribute("data-vantage"): c for c in self.cards()}
        self.assertEqual(list(by), DEMO.ids)
        edge = by["edge1.demo.example"]
        self.assertIn("192.0.2.0/24", edge.find_element("css selector", ".f-matched dd").text)
        self.assertIn("differs", edge.find_element("css selector", ".f-next_hop").get_attribute(
            "class"))
        self.assertNotIn("differs", edge.find_element("css selector", ".f-matched")
                         .get_attribute("class"))
        # Communities and AS path for people; the origin AS marked.
        self.assertIn("64501:101", edge.find_element("css selector", ".f-communities").text)
        self.assertEqual(edge.find_element("css selector", ".asn.origin").text, "64607")
        self.assertIn("no route", by["big.demo.example"].text)
        self.b.screenshot(SHOTS, "lookup")

        # All paths of one vantage, on click, remembered in the URL.
        self.b.css('button[aria-label="All paths of edge1.demo.example"]')[0].click()
        self.b.wait(lambda d: edge.find_elements("css selector", ".lpm table.paths tbody tr"))
        self.assertEqual(self.query().get("open"), ["edge1.demo.example"])
        self.b.screenshot(SHOTS, "lookup-paths")

    def test_matched_prefix_difference_and_prefix_input(self):
        cases = [
            # typed,             changed field, edge1's match
            ("198.51.100.7", "matched", "198.51.100.0/26"),
            ("198.51.100.0/24", "matched", "198.51.100.0/26"),
            ("2001:db8::/32", None, None),
        ]
        self.open()
        for typed, field, match in cases:
            with self.subTest(typed=typed):
                self.lookup(typed)
                self.b.wait(lambda d: len(self.cards()) == len(DEMO.ids) and
                            self.query().get("q") == [typed])
                edge = self.cards()[0]
                if field:
                    self.assertIn("differs", edge.find_element(
                        "css selector", ".f-" + field).get_attribute("class"))
                if match:
                    self.assertEqual(edge.find_element("css selector", ".f-matched dd").text,
                                     match)

    def test_typing_slips_are_named_next_to_the_box(self):
        self.open()
        for typed, words in [("foo", "not an IP address"), ("10.0.0.0/33", "prefix length"),
                             ("300.1.1.1", "above 255")]:
            with self.subTest(typed=typed):
                self.lookup(typed)
                err = self.b.one("#q-error")
                self.b.wait(lambda d: words in err.text)
                self.assertEqual(self.b.one("#q").get_attribute("aria-invalid"), "true")
        # From a pasted link too, and shown as the text it is.
        self.open("?view=lookup&q=" + urllib.parse.quote('<img src=x onerror="alert(1)">'))
        self.b.wait(lambda d: "is not an IP address" in self.b.one("#q-error").text)
        self.assertIn('<img src=x onerror="alert(1)">', self.b.one("#q-error").text)
        self.assertEqual(self.b.css("img"), [])


class History(PageTest):
    def test_a_prefix_lookup_shows_its_changes_newest_first(self):
        self.open("?view=lookup&q=192.0.2.0%2F24")
        self.b.wait(lambda d: self.b.css(".cards article.card"))
        status = self.b.one("section.history p")
        if not DEMO.has_route("/v1/history?prefix=192.0.2.0/24"):
            self.b.wait(lambda d: "keeps no history" in status.text)
            self.expected_console = ("/v1/history?",)
            return
        self.b.wait(lambda d: self.b.css("section.history .timeline li"))
        events = self.b.css("section.history .timeline li")
        seqs = [int(e.get_attribute("data-seq")) for e in events]
        self.assertEqual(seqs, sorted(seqs, reverse=True))
        text = " ".join(e.text for e in events)
        for vantage in DEMO.edges:
            self.assertIn(vantage, text)
        self.assertIn("announce", text)
        self.assertIn("new path", text)
        self.b.screenshot(SHOTS, "lookup-history")


class Changes(PageTest):
    def rows(self):
        return self.b.css("table.changes tbody tr")

    def test_filters_from_the_link_reach_the_stream(self):
        edge = DEMO.edges[1]
        self.open("?view=changes&from=held&rib=loc-rib&vantage=" + urllib.parse.quote(edge))
        # The journal holds the demo's initial dumps: they stream in, after
        # the note that the stream began at the oldest change held.
        self.b.wait(lambda d: len(self.rows()) > 3)
        self.b.wait(lambda d: "the oldest the journal holds" in self.b.one(".stream-notes").text)
        self.assertIn("following", self.b.one(".stream-state").text)
        rows = self.rows()
        self.assertEqual({r.find_elements("css selector", "td")[2].text for r in rows}, {edge})
        self.assertEqual({r.find_elements("css selector", "td")[3].text for r in rows},
                         {"loc-rib"})
        seqs = [int(r.get_attribute("data-seq")) for r in rows]
        self.assertEqual(seqs, sorted(seqs, reverse=True))
        # The form shows the filters the link carried.
        self.assertEqual(Select(self.b.one("#ch-vantage")).first_selected_option.text, edge)
        self.assertEqual(Select(self.b.one("#ch-rib")).first_selected_option.text, "loc-rib")
        self.b.screenshot(SHOTS, "changes")

        # A filter from the form narrows the stream to one prefix.
        prefix = rows[-1].find_elements("css selector", "td")[4].text
        box = self.b.one("#ch-prefix")
        box.clear()
        box.send_keys(prefix, Keys.ENTER)
        self.b.wait(lambda d: self.query().get("prefix") == [prefix])
        self.b.wait(lambda d: self.rows() and all(
            r.find_elements("css selector", "td")[4].text == prefix for r in self.rows()))

    def test_a_refused_filter_is_said(self):
        self.expected_console = ("/v1/stream",)
        self.open("?view=changes&afi=5")
        self.b.wait(lambda d: "refused" in self.b.one(".stream-state").text)


class Keyboard(PageTest):
    def test_lookup_and_its_path_list_with_the_keyboard_alone(self):
        self.open()
        self.b.wait(lambda d: d.switch_to.active_element.get_attribute("id") == "q")
        self.b.driver.switch_to.active_element.send_keys("192.0.2.7", Keys.ENTER)
        self.b.wait(lambda d: len(self.b.css(".cards article.card")) == len(DEMO.ids))
        target = 'All paths of edge1.demo.example'
        for _ in range(200):
            el = self.b.driver.switch_to.active_element
            if el.get_attribute("aria-label") == target:
                break
            el.send_keys(Keys.TAB)
        self.assertEqual(self.b.driver.switch_to.active_element.get_attribute("aria-label"), target)
        self.b.driver.switch_to.active_element.send_keys(Keys.ENTER)
        self.b.wait(lambda d: self.b.css('article[data-vantage="edge1.demo.example"] .lpm tbody tr'))
        # "/" anywhere but in a field goes back to the lookup box.
        self.b.driver.switch_to.active_element.send_keys("/")
        self.assertEqual(self.b.driver.switch_to.active_element.get_attribute("id"), "q")

    def test_every_control_has_a_label(self):
        for query in ["", "?view=lookup&q=192.0.2.7", "?view=browse", "?view=search",
                      "?view=diff"]:
            with self.subTest(query=query):
                self.open(query)
                self.b.wait(lambda d: self.b.css("main h1"))
                unlabelled = self.b.driver.execute_script("""
                  return [...document.querySelectorAll('input, select, button')].filter((c) =>
                    !(c.labels && c.labels.length) && !c.getAttribute('aria-label') &&
                    !c.textContent.trim()).map((c) => c.outerHTML);""")
                self.assertEqual(unlabelled, [])


class Format(PageTest):
    """The page's text forms, run in the browser on the served module."""

    def run_cases(self, fn, cases):
        got = self.b.driver.execute_async_script("""
          const [fn, cases, done] = arguments;
          import('/ui/format.js').then((m) => done(cases.map((c) => m[fn](...c))));""", fn,
                                                 [c[0] for c in cases])
        def defined(v):  # undefined members come back as None
            if isinstance(v, list):
                return [defined(x) for x in v]
            if isinstance(v, dict):
                return {k: defined(x) for k, x in v.items() if x is not None}
            return v
        for (args, want), g in zip(cases, got):
            self.assertEqual(defined(g), want, "%s%r" % (fn, tuple(args)))

    def test_text_forms(self):
        self.open("?view=lookup")
        self.run_cases("communities", [
            (["4259840500"], [{"text": "65000:500"}]),
            (["4294967041 65536"], [{"text": "65535:65281", "name": "NO_EXPORT"}, {"text": "1:0"}]),
            (["4294902426"], [{"text": "65535:666", "name": "BLACKHOLE"}]),
            (["4294901760"], [{"text": "65535:0", "name": "GRACEFUL_SHUTDOWN"}]),
            (["0 4294967295"], [{"text": "0:0"}, {"text": "65535:65535"}]),
            (["4294967296 x"], [{"text": "4294967296"}, {"text": "x"}]),  # not 32-bit: as sent
            ([""], []),
        ])
        self.run_cases("largeCommunities", [
            (["(65000,1,2) (4200000000,3,4)"], ["65000:1:2", "4200000000:3:4"]),
            (["(1,2)"], ["(1,2)"]),
        ])
        self.run_cases("asPath", [
            (["65001 65002 (64512 64513)"], [{"set": False, "asns": ["65001", "65002"]},
                                             {"set": True, "asns": ["64512", "64513"]}]),
            (["65000 {64496,64497} 64999"], [{"set": False, "asns": ["65000"]},
                                             {"set": True, "asns": ["64496", "64497"]},
                                             {"set": False, "asns": ["64999"]}]),
            ([""], []),
        ])
        self.run_cases("checkTarget", [
            (["192.0.2.7"], ""), (["192.0.2.0/24"], ""), (["2001:db8::/32"], ""),
            (["fe80::1%eth0"], ""), (["::ffff:192.0.2.1"], ""), (["0.0.0.0/0"], ""),
            (["192.0.2.0/33"], "prefix length must be 0..32"),
            (["2001:db8::/129"], "prefix length must be 0..128"),
            (["1.2.3.4/8/2"], "more than one “/” in “1.2.3.4/8/2”"),
            (["<script>"], "“<script>” is not an IP address or prefix"),
            ([" "], "type an address or a prefix"),
        ])
        self.run_cases("relative", [
            (["0001-01-01T00:00:00Z", 0], "never"),
            (["2027-01-01T00:00:00.123456789Z", 1798761600123 + 2000], "just now"),
            (["2027-01-01T00:00:00Z", 1798761600000 + 185000], "3 min ago"),
            (["2027-01-01T00:00:00+01:00", 1798761600000], "1 h 0 min ago"),
            (["2027-01-01T00:00:00Z", 1798761600000 - 30000], "in 30 s"),
        ])


class Browse(PageTest):
    def setUp(self):
        # An API answer of 400 is logged by the browser as a failed load; so
        # is the 404 of a route this build lacks.
        self.expected_console = ("status of 400", "/v1/vantages/nosuch/")
        if not DEMO.has_route("/v1/vantages/edge1.demo.example/covering?prefix=10.0.0.0/8"):
            self.expected_console += ("/covering?",)
        super().setUp()

    def first_prefix(self):
        return self.b.css("table.rows tbody th")[0].text

    def test_pages_forward_and_back_and_a_prefix_looks_up(self):
        self.open("?view=browse")
        self.b.wait(lambda d: "big.demo.example" in [o.get_attribute("value") for o in
                                                     self.b.css("#b-v option")])
        Select(self.b.one("#b-v")).select_by_value("big.demo.example")
        self.b.one("#b-prefix").send_keys("0.0.0.0/0")
        limit = self.b.one("#b-limit")
        limit.clear()
        limit.send_keys("100", Keys.ENTER)
        self.b.wait(lambda d: len(self.b.css("table.rows tbody th")) == 100)
        page1 = self.first_prefix()
        self.b.css("nav.pager button.next")[0].click()
        self.b.wait(lambda d: self.query().get("cursor") and
                    len(self.b.css("table.rows tbody th")) == 100 and self.first_prefix() != page1)
        page2 = self.first_prefix()
        self.b.screenshot(SHOTS, "browse")
        self.b.css("nav.pager button.back")[0].click()
        self.b.wait(lambda d: not self.query().get("cursor") and self.b.css("table.rows tbody th")
                    and self.first_prefix() == page1)
        # The pressed button keeps the focus, or on the first page, where
        # Back is off, Next takes it: Enter pages on.
        self.b.wait(lambda d: "next" in (d.switch_to.active_element.get_attribute("class") or ""))
        self.b.driver.switch_to.active_element.send_keys(Keys.ENTER)
        self.b.wait(lambda d: self.b.css("table.rows tbody th") and self.first_prefix() == page2)
        self.b.wait(lambda d: "next" in (d.switch_to.active_element.get_attribute("class") or ""))
        self.b.driver.switch_to.active_element.send_keys(Keys.ENTER)
        self.b.wait(lambda d: self.b.css("table.rows tbody th") and
                    self.first_prefix() not in (page1, page2))
        # The browser's own back and forward walk the same pages.
        self.b.driver.back()
        self.b.wait(lambda d: self.b.css("table.rows tbody th") and self.first_prefix() == page2)
        self.b.driver.back()
        self.b.wait(lambda d: self.b.css("table.rows tbody th") and self.first_prefix() == page1)
        self.b.driver.back()
        self.b.wait(lambda d: self.b.css("table.rows tbody th") and self.first_prefix() == page2)
        self.b.driver.forward()
        self.b.wait(lambda d: self.b.css("table.rows tbody th") and self.first_prefix() == page1)
        # A prefix is a link into the lookup.
        self.b.css("table.rows tbody th a")[0].click()
        self.b.wait(lambda d: self.query().get("view") == ["lookup"] and
                    self.query().get("q") == [page1])
        self.b.wait(lambda d: len(self.b.css(".cards article.card")) == len(DEMO.ids))

    def test_covering_routes_and_an_api_error_in_words(self):
        self.open("?view=browse&v=edge1.demo.example&prefix=198.18.4.0/24")
        self.b.wait(lambda d: "loading" not in self.b.one("section[aria-labelledby=b-cover]").text)
        cover = self.b.one("section[aria-labelledby=b-cover]").text
        if "not served" not in cover:
            self.assertIn("198.18.4.0/23", cover)
            self.assertIn("198.18.0.0/15", cover)
        for query, words in [
            ("?view=browse&v=edge1.demo.example&prefix=0.0.0.0/0&limit=5000",
             "limit must be 1..1000"),
            ("?view=browse&v=nosuch&prefix=10.0.0.0/8", 'unknown vantage "nosuch"'),
        ]:
            with self.subTest(query=query):
                self.open(query)
                self.b.wait(lambda d: words in self.b.one("form.filters .error").text)


class SearchAndDiff(PageTest):
    def setUp(self):
        if not DEMO.has_route("/v1/search?origin=1"):
            self.skipTest("this daemon build has no /v1/search and /v1/diff yet")
        super().setUp()

    def test_search_by_origin_from_the_form(self):
        self.open("?view=search")
        self.b.one("#s-origin").send_keys("64607", Keys.ENTER)
        self.b.wait(lambda d: self.b.css("table.results tbody tr"))
        prefixes = {e.text for e in self.b.css("table.results tbody th")}
        self.assertIn("192.0.2.0/24", prefixes)
        self.assertEqual(self.query().get("origin"), ["64607"])
        self.b.screenshot(SHOTS, "search")

    def test_diff_of_two_routers_with_counts(self):
        self.open("?view=diff")
        for sel, value in [("#d-a", "edge1.demo.example"), ("#d-b", "edge2.demo.example")]:
            self.b.wait(lambda d: value in [o.get_attribute("value") for o in
                                            self.b.css(sel + " option")])
            Select(self.b.one(sel)).select_by_value(value)
        self.b.one("#d-count").click()
        self.b.one("form.filters button[type=submit]").click()
        self.b.wait(lambda d: self.b.css("table.diff tbody tr"))
        self.assertEqual(self.query().get("count"), ["true"])
        self.assertIn("only in A", self.b.one("p.counts").text)
        changes = {e.text for e in self.b.css("table.diff tbody .badge")}
        self.assertTrue(changes & {"only in A", "only in B", "changed"})
        self.b.screenshot(SHOTS, "diff")


class RPKI(PageTest):
    """The demo VRPs: 198.51.100.0/24 for AS 64607 up to /24, so edge1's /24
    is valid and edge2's /32 from AS 64666 invalid."""

    def setUp(self):
        if not DEMO.rpki:
            self.skipTest("stayrtr is not installed: the daemon runs without an RPKI cache")
        super().setUp()

    def test_every_path_shows_its_state(self):
        self.open()
        self.lookup("198.51.100.77")
        self.b.wait(lambda d: len(self.b.css(".cards article.card")) == len(DEMO.ids))
        states = {}
        for card in self.b.css(".cards article.card"):
            badges = card.find_elements("css selector", ".f-rpki .badge.rpki")
            if badges:
                states[card.get_attribute("data-vantage")] = badges[0].text
        # leaf1 answers with its default route, which no ROA covers.
        self.assertEqual(states, {"edge1.demo.example": "RPKI valid",
                                  "edge2.demo.example": "RPKI invalid",
                                  "leaf1.demo.example": "RPKI not-found"})
        # And in a path list.
        self.b.css('button[aria-label="All paths of edge2.demo.example"]')[0].click()
        self.b.wait(lambda d: self.b.css(".lpm table.paths tbody tr"))
        self.assertEqual({e.text for e in self.b.css(".lpm table.paths .badge.rpki")},
                         {"RPKI invalid"})
        self.b.screenshot(SHOTS, "lookup-rpki")

    def test_invalid_routes_view_lists_only_invalid_paths(self):
        self.open()
        link = self.b.one('nav.views a[data-view="invalid"]')
        self.b.wait(lambda d: link.is_displayed())
        link.click()
        self.b.wait(lambda d: self.b.css("table.results tbody tr"))
        self.assertEqual(self.query().get("view"), ["invalid"])
        rows = self.b.css("table.results tbody tr")
        seen = {(r.find_element("css selector", ".vantage-id").text,
                 r.find_element("css selector", "th").text) for r in rows}
        for want in [("edge2.demo.example", "198.51.100.77/32"),    # another origin
                     ("edge1.demo.example", "198.51.100.0/26"),     # longer than allowed
                     ("edge1.demo.example", "198.18.60.0/22"),      # an AS 0 ROA
                     ("leaf1.demo.example", "192.0.2.0/24")]:       # ends in an AS_SET
            self.assertIn(want, seen)
        self.assertNotIn(("edge1.demo.example", "192.0.2.0/24"), seen)
        self.assertEqual({e.text for e in self.b.css("table.results .badge.rpki")},
                         {"RPKI invalid"})
        why = rows[0].find_element("css selector", "a.why").get_attribute("href")
        self.assertIn("/v1/rpki/validate?prefix=", why)
        self.b.screenshot(SHOTS, "invalid-routes")


class Permalink(PageTest):
    def setUp(self):
        if not DEMO.has_route("/v1/vantages/edge1.demo.example/covering?prefix=10.0.0.0/8"):
            self.expected_console = ("/covering?",)
        super().setUp()

    def test_a_pasted_link_opens_the_same_view_in_a_fresh_browser(self):
        cases = [
            ("?view=lookup&q=192.0.2.7&rib=loc-rib&open=edge1.demo.example",
             ".lpm table.paths tbody td.f-next_hop"),
            ("?view=browse&v=big.demo.example&prefix=0.0.0.0%2F0&limit=50", "table.rows tbody th"),
            ("?peers=leaf1.demo.example", "tr.peers-row:not([hidden]) table.peers td:first-child"),
        ]
        for query, sel in cases:
            with self.subTest(query=query):
                self.open(query)
                self.b.wait(lambda d: self.b.css(sel))
                if "browse" in query:
                    self.b.css("nav.pager button.next")[0].click()
                    self.b.wait(lambda d: self.query().get("cursor"))
                    self.b.wait(lambda d: len(self.b.css("table.rows tbody th")) == 50)
                url = self.b.driver.current_url
                want = [e.text for e in self.b.css(sel)]
                fresh = browser.Browser()
                try:
                    fresh.driver.get(url)
                    fresh.wait(lambda d: [e.text for e in fresh.css(sel)] == want)
                    self.assertClean(fresh)
                finally:
                    fresh.close()


class Narrow(PageTest):
    def test_narrow_screen_at_double_zoom_keeps_the_lookup_usable(self):
        self.b.driver.set_window_size(640, 900)
        self.open("?view=lookup&q=192.0.2.7")
        self.b.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 320, "height": 640, "deviceScaleFactor": 2, "mobile": False})
        self.b.wait(lambda d: self.b.css(".cards article.card"))
        width = self.b.driver.execute_script("return document.documentElement.scrollWidth")
        self.assertLessEqual(width, 320, "the page scrolls sideways")
        self.b.screenshot(SHOTS, "lookup-narrow")

    def test_dark_scheme_follows_the_system(self):
        self.b.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        self.open()
        self.b.wait(lambda d: self.b.css("table.overview tbody tr"))
        bg = self.b.driver.execute_script("return getComputedStyle(document.body).backgroundColor")
        self.assertEqual(bg, "rgb(13, 17, 23)")
        self.b.screenshot(SHOTS, "overview-dark")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    SHOTS = os.path.join(BUILD, "web-screenshots")
    why = browser.missing()
    if why:
        print("SKIP: browser tests need " + why + " (apt-get install chromium chromium-driver "
              "python3-selenium)")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
