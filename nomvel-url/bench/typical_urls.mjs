// The typical-URL input of the side-by-side benchmark: 10,000 web URLs as pages, links and address fields hold
// them (schemes, subdomains, ports, paths, queries, fragments, a few internationalised hosts and IP addresses),
// from a fixed seed so every run times the same text.
//
// As a program: node typical_urls.mjs > typical_urls.txt (one URL a line; none holds a line break).

function generator(seed) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const pick = (list) => list[Math.floor(next() * list.length)];
  const chance = (p) => next() < p;
  const int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));
  return { pick, chance, int };
}

const subdomains = ["www", "www", "www", "cdn", "api", "m", "static", "docs", "blog", "shop", "img", "login", "en",
  "news", "mail", "assets", "support", "dev"];
const words = ["example", "news", "shop", "search", "video", "maps", "cloud", "photos", "market", "travel", "books",
  "weather", "sport", "music", "forum", "wiki", "github", "store", "bank", "health", "recipes", "games", "code"];
const tlds = ["com", "com", "com", "org", "net", "de", "co.uk", "io", "fr", "jp", "com.au", "edu", "gov", "info"];
const idnHosts = ["bücher.de", "münchen.example", "例え.jp", "пример.рф", "xn--nxasmq6b.com", "straße.de",
  "café.fr", "δοκιμή.gr", "Bücher.DE"];
const segments = ["index.html", "about", "products", "2024", "05", "article", "user", "profile", "images", "v1",
  "search", "watch", "docs", "en-US", "static", "js", "app.min.js", "style.css", "photo_1234.jpg", "wiki",
  "Main_Page", "category", "item", "12345", "details", "checkout", "cart", "blog", "post", "comments"];
const keys = ["q", "id", "page", "lang", "utm_source", "utm_medium", "ref", "sort", "v", "s", "session", "t", "tab"];
const values = ["1", "2", "en", "desc", "google", "email", "home", "42", "abc123", "true", "hello+world",
  "a%20b", "2024-05-01", "x y", "caf%C3%A9", "dQw4w9WgXcQ"];
const fragments = ["top", "section-2", "comments", "main", "L10-L20", "results", "intro", "!/home"];

export function typicalUrls(count = 10000, seed = 20260101) {
  const { pick, chance, int } = generator(seed);
  const host = () => {
    if (chance(0.03)) return pick(idnHosts);
    if (chance(0.03)) return `${int(1, 223)}.${int(0, 255)}.${int(0, 255)}.${int(1, 254)}`;
    if (chance(0.02)) return pick(["[::1]", "[2001:db8::1]", "[2001:db8:0:0:1:0:0:1]", "[fe80::1ff:fe23:4567:890a]"]);
    let h = "";
    if (chance(0.8)) h += pick(subdomains) + ".";
    if (chance(0.15)) h += pick(subdomains) + ".";
    h += pick(words) + (chance(0.3) ? "-" + pick(words) : "") + "." + pick(tlds);
    return chance(0.04) ? h.toUpperCase() : h;
  };
  const out = [];
  for (let i = 0; i < count; ++i) {
    const r = Math.floor(i % 100);
    const scheme = r < 72 ? "https" : r < 94 ? "http" : r < 96 ? "wss" : r < 97 ? "ftp" : "HTTPS";
    let url = `${scheme}://${host()}`;
    if (chance(0.08)) url += ":" + pick(["8080", "443", "80", "3000", "8443", "21"]);
    const depth = chance(0.1) ? 0 : int(1, 5);
    if (depth === 0 && chance(0.5)) url += "/";
    for (let d = 0; d < depth; ++d) url += "/" + (chance(0.03) ? pick([".", ".."]) : pick(segments));
    if (chance(0.05)) url += "/";
    if (chance(0.45)) {
      const pairs = int(1, 4);
      url += "?";
      for (let p = 0; p < pairs; ++p) url += (p ? "&" : "") + pick(keys) + "=" + pick(values);
    }
    if (chance(0.12)) url += "#" + pick(fragments);
    out.push(url);
  }
  return out;
}

if (import.meta.url === `file://${process.argv[1]}`) process.stdout.write(typicalUrls().join("\n") + "\n");
