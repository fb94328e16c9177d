// Writes the fixed response bodies the benchmark serves: two suggest answers
// (渋谷, 東京), one plan with three journeys, and departures boards grown to a
// requested size. The output depends only on the arguments, so every run
// measures the same bytes.
//
//   gen_bodies OUTDIR [MEGABYTES...]     (default: 1 10 100)
//
// Departures files are OUTDIR/departures-<N>MB.json, N MB meaning N * 10^6
// bytes (the file ends at the first record past that size).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Builds JSON text by plain string concatenation from tables in the source and writes each body to
// its own file. main first saves the two station lists and the plan, then one departures board for
// each size, and stops writing at the first failure. Only the boards draw on the shared generator
// state, which main resets before each of them, so the order of sizes doesn't affect their
// content. Table text is copied between quotes without escaping, so it must hold no double quote,
// backslash or control character.
struct StationRow {
  const char* id;
  const char* name;
  const char* kana;
  const char* feedId;
  const char* feedName;
  const char* kind;
  double lat, lon;
};

// Rail stations come first with a JR East entry in both lists, so the plan
// lookup settles on a shared feed, as it would for these two names.
const StationRow kShibuya[] = {
    {"odpt.Station:JR-East.Yamanote.Shibuya", "渋谷", "しぶや", "jreast", "odpt.Operator:JR-East", "station", 35.658034, 139.701636},
    {"odpt.Station:TokyoMetro.Ginza.Shibuya", "渋谷", "しぶや", "tokyometro", "odpt.Operator:TokyoMetro", "station", 35.659111, 139.701800},
    {"odpt.Station:Tokyu.DenEnToshi.Shibuya", "渋谷", "しぶや", "tokyu", "odpt.Operator:Tokyu", "station", 35.658517, 139.701334},
    {"odpt.Station:Keio.Inokashira.Shibuya", "渋谷", "しぶや", "keio", "odpt.Operator:Keio", "station", 35.658872, 139.699160},
    {"odpt.Station:JR-East.Saikyo.Shibuya", "渋谷", "しぶや", "jreast", "odpt.Operator:JR-East", "station", 35.656851, 139.700890},
    {"odpt.BusstopPole:TokyuBus.ShibuyaEkimae.1", "渋谷駅前", "しぶやえきまえ", "tokyubus", "odpt.Operator:TokyuBus 分割1", "stop", 35.659280, 139.702390},
    {"odpt.BusstopPole:Toei.ShibuyaEkimae.3", "渋谷駅前", "しぶやえきまえ", "toeibus", "odpt.Operator:Toei バス", "stop", 35.659420, 139.702900},
    {"odpt.Station:TokyoMetro.Fukutoshin.Shibuya", "渋谷", "しぶや", "tokyometro", "odpt.Operator:TokyoMetro", "station", 35.658200, 139.702400},
    {"odpt.BusstopPole:Keio.ShibuyaNishiguchi.2", "渋谷西口", "しぶやにしぐち", "keiobus", "odpt.Operator:Keio 分割2", "stop", 35.657900, 139.700100},
    {"odpt.Station:Tokyu.Toyoko.Shibuya", "渋谷", "しぶや", "tokyu", "odpt.Operator:Tokyu", "station", 35.658300, 139.702100},
};
// The length is left to the compiler and suggest() deduces it, so a row can be added without
// changing a count elsewhere.
const StationRow kTokyo[] = {
    {"odpt.Station:JR-East.Yamanote.Tokyo", "東京", "とうきょう", "jreast", "odpt.Operator:JR-East", "station", 35.681236, 139.767125},
    {"odpt.Station:TokyoMetro.Marunouchi.Tokyo", "東京", "とうきょう", "tokyometro", "odpt.Operator:TokyoMetro", "station", 35.681800, 139.764600},
    {"odpt.Station:JR-Central.Tokaido.Tokyo", "東京", "とうきょう", "jrcentral", "odpt.Operator:JR-Central", "station", 35.680900, 139.768300},
    {"odpt.Station:JR-East.Keiyo.Tokyo", "東京", "とうきょう", "jreast", "odpt.Operator:JR-East", "station", 35.678300, 139.766900},
    {"odpt.Station:TWR.Rinkai.TokyoTeleport", "東京テレポート", "とうきょうてれぽーと", "twr", "odpt.Operator:TWR", "station", 35.627400, 139.777600},
    {"odpt.BusstopPole:Toei.TokyoEkiMarunouchiMinamiguchi.1", "東京駅丸の内南口", "とうきょうえきまるのうちみなみぐち", "toeibus", "odpt.Operator:Toei バス", "stop", 35.680400, 139.764900},
    {"odpt.BusstopPole:Toei.TokyoEkiYaesuguchi.2", "東京駅八重洲口", "とうきょうえきやえすぐち", "toeibus", "odpt.Operator:Toei バス", "stop", 35.680900, 139.769700},
    {"odpt.Station:Yurikamome.Yurikamome.TokyoBigSight", "東京ビッグサイト", "とうきょうびっぐさいと", "yurikamome", "odpt.Operator:Yurikamome", "station", 35.630100, 139.794500},
    {"odpt.Station:JR-East.Chuo.Tokyo", "東京", "とうきょう", "jreast", "odpt.Operator:JR-East", "station", 35.681500, 139.766200},
    {"odpt.BusstopPole:Keikyu.TokyoEki.1", "東京駅", "とうきょうえき", "keikyubus", "odpt.Operator:Keikyu 分割3", "stop", 35.681100, 139.768800},
};

// A route as a board shows it: its name, mode and the headsigns its trains
// carry. An empty headsign is one the service leaves out.
struct Route {
  const char* name;
  const char* mode;
  // Must hold at least one entry, because departures() takes a random number modulo its size. A
  // headsign listed among four is drawn about one time in four.
  std::vector<const char*> headsigns;
};

// Rows are picked by index modulo the table's size, so adding, removing or reordering a route or
// headsign changes the bytes of the departures files.
const std::vector<Route> kRoutes = {
    {"山手線", "rail", {"品川・東京方面", "新宿・池袋方面", "大崎", "池袋"}},
    {"埼京線", "rail", {"大宮", "川越", "新木場", "武蔵浦和"}},
    {"湘南新宿ライン", "rail", {"小田原", "逗子", "宇都宮", "高崎", "籠原"}},
    {"銀座線", "subway", {"浅草", "渋谷"}},
    {"半蔵門線", "subway", {"押上〈スカイツリー前〉", "久喜", "南栗橋", "中央林間"}},
    {"副都心線", "metro", {"和光市", "小手指", "川越市", "森林公園", "元町・中華街"}},
    {"東急東横線", "train", {"元町・中華街", "菊名", "横浜", "渋谷"}},
    {"東急田園都市線", "rail", {"中央林間", "長津田", "鷺沼", "二子玉川"}},
    {"京王井の頭線", "rail", {"吉祥寺", "富士見ヶ丘", "久我山"}},
    {"都営バス 都01", "bus", {"新橋駅前", "六本木ヒルズ", ""}},
    {"東急バス 渋11", "bus", {"田園調布駅", "祐天寺駅", "中目黒駅", ""}},
    {"渋谷区コミュニティバス ハチ公バス", "bus", {"恵比寿・代官山循環", "神宮の杜ルート", ""}},
    {"東京さくらトラム（都電荒川線）", "tram", {"三ノ輪橋", "早稲田", "荒川車庫前"}},
    {"東京モノレール 空港快速", "monorail", {"羽田空港第2ターミナル", "浜松町"}},
    {"東京水辺ライン", "ferry", {"浅草二天門", "両国リバーセンター", "お台場海浜公園"}},
    {"高尾登山電鉄", "cablecar", {"高尾山", "清滝"}},
};

// main overwrites this value before each board, so changing the seed here alone leaves the output
// as it was.
std::uint64_t state = 0x6b6976757266ULL;
// A linear congruential step modulo 2^64, relying on the defined wraparound of unsigned
// arithmetic. The shift keeps the top 31 bits, giving 0 to 2^31-1. The low bits of such a
// generator repeat after short cycles, and the callers' small moduli would expose them: with 16
// routes, % uses just the lowest four bits of the result.
std::uint32_t next() {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<std::uint32_t>(state >> 33);
}

// Appends one station object to out, leaving separators to the caller.
void station(std::string& out, const StationRow& s) {
  char coords[96];
  // Six fixed decimals keep trailing zeros, so 139.7018 is written as 139.701800. A pair such as
  // 35.658034 and 139.701636 takes 32 characters, well inside the buffer.
  std::snprintf(coords, sizeof coords, "\"lat\":%.6f,\"lon\":%.6f", s.lat, s.lon);
  out += "{\"id\":\"";
  out += s.id;
  out += "\",\"name\":\"";
  out += s.name;
  out += "\",\"nameKana\":\"";
  out += s.kana;
  out += "\",\"feedId\":\"";
  out += s.feedId;
  out += "\",\"feedName\":\"";
  out += s.feedName;
  out += "\",\"kind\":\"";
  out += s.kind;
  out += "\",";
  out += coords;
  out += '}';
}

template <std::size_t N>
std::string suggest(const StationRow (&rows)[N]) {
  std::string out = "{\"stations\":[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ',';
    station(out, rows[i]);
  }
  out += "]}\n";
  return out;
}

// Returns a finished JSON object, which leg() and plan() paste in unquoted.
std::string stopRef(const char* id, const char* name, const char* platform) {
  std::string s = "{\"id\":\"";
  s += id;
  s += "\",\"name\":\"";
  s += name;
  s += "\",\"platformCode\":\"";
  s += platform;
  s += "\"}";
  return s;
}

// An empty route, mode or headsign leaves its member out, as for the walk in plan(), which has
// neither routeName nor headsign. The pointers are dereferenced for that test, so pass "" and not
// null. from and to must already be JSON objects.
std::string leg(const char* kind, const char* route, const char* mode, const char* headsign, const std::string& from,
                const std::string& to, long dep, long arr) {
  std::string s = "{\"kind\":\"";
  s += kind;
  s += '"';
  if (*route) s += std::string(",\"routeName\":\"") + route + '"';
  if (*mode) s += std::string(",\"mode\":\"") + mode + '"';
  if (*headsign) s += std::string(",\"headsign\":\"") + headsign + '"';
  s += ",\"from\":" + from + ",\"to\":" + to;
  s += ",\"departureSecs\":" + std::to_string(dep) + ",\"arrivalSecs\":" + std::to_string(arr) + '}';
  return s;
}

// The journey totals are typed by hand and must be kept in step with the legs. In the second
// journey, 32520 - 30780 gives the duration of 1740, and its two transit legs make one transfer,
// the walk not counting.
std::string plan() {
  const std::string shibuya = stopRef("odpt.Station:JR-East.Yamanote.Shibuya", "渋谷", "2");
  const std::string tokyo = stopRef("odpt.Station:JR-East.Yamanote.Tokyo", "東京", "5");
  const std::string shibuyaG = stopRef("odpt.Station:TokyoMetro.Ginza.Shibuya", "渋谷", "1");
  const std::string ginza = stopRef("odpt.Station:TokyoMetro.Ginza.Ginza", "銀座", "1");
  const std::string ginzaM = stopRef("odpt.Station:TokyoMetro.Marunouchi.Ginza", "銀座", "2");
  const std::string tokyoM = stopRef("odpt.Station:TokyoMetro.Marunouchi.Tokyo", "東京", "1");
  const std::string shinjuku = stopRef("odpt.Station:JR-East.Yamanote.Shinjuku", "新宿", "14");
  const std::string shinjukuC = stopRef("odpt.Station:JR-East.ChuoRapid.Shinjuku", "新宿", "8");

  std::string j1 = "{\"departureSecs\":30720,\"arrivalSecs\":32280,\"durationSecs\":1560,\"transferCount\":0,\"legs\":[" +
                   leg("transit", "山手線", "rail", "品川・東京方面", shibuya, tokyo, 30720, 32280) + "]}";
  std::string j2 = "{\"departureSecs\":30780,\"arrivalSecs\":32520,\"durationSecs\":1740,\"transferCount\":1,\"legs\":[" +
                   leg("transit", "銀座線", "subway", "浅草", shibuyaG, ginza, 30780, 31740) + "," +
                   leg("walk", "", "walk", "", ginza, ginzaM, 31740, 31920) + "," +
                   leg("transit", "丸ノ内線", "subway", "池袋", ginzaM, tokyoM, 31980, 32520) + "]}";
  std::string j3 = "{\"departureSecs\":30840,\"arrivalSecs\":32700,\"durationSecs\":1860,\"transferCount\":1,\"legs\":[" +
                   leg("transit", "山手線", "rail", "新宿・池袋方面", shibuya, shinjuku, 30840, 31260) + "," +
                   leg("transit", "中央線快速", "rail", "東京", shinjukuC, tokyo, 31380, 32700) + "]}";
  return "{\"date\":\"20250401\",\"type\":\"departure\",\"timezone\":\"Asia/Tokyo\",\"from\":" + shibuya +
         ",\"to\":" + tokyo + ",\"journeys\":[" + j1 + "," + j2 + "," + j3 + "]}\n";
}

// Departures in time order over a service day that runs past midnight
// (departureSecs of 86400 and more), repeated as often as the size asks.
std::string departures(std::size_t target) {
  std::string out = "{\"stationId\":\"X:1\",\"date\":\"20250401\",\"timezone\":\"Asia/Tokyo\",\"departures\":[";
  // The spare 4096 bytes hold the record that crosses the target and the closing brackets, so the
  // string need not be reallocated while it grows.
  out.reserve(target + 4096);
  long secs = 4 * 3600 + 30 * 60;
  bool first = true;
  // The opening text counts towards the size, so a target of 0 gives an empty departures list.
  while (out.size() < target) {
    // Each record makes three draws in a fixed order: route, headsign, then time step. Another
    // draw, or a different order, would change the records that follow.
    const Route& r = kRoutes[next() % kRoutes.size()];
    const char* headsign = r.headsigns[next() % r.headsigns.size()];
    if (!first) out += ',';
    first = false;
    out += "{\"routeName\":\"";
    out += r.name;
    out += "\",\"mode\":\"";
    out += r.mode;
    out += '"';
    if (*headsign) {
      out += ",\"headsign\":\"";
      out += headsign;
      out += '"';
    }
    out += ",\"departureSecs\":";
    out += std::to_string(secs);
    out += '}';
    // Steps are 0 to 44 seconds, so neighbouring departures may share a time.
    secs += next() % 45;
    // The day runs from 04:30 (16200) to 25:40 (92400), the end included. From 92390 a step of 20
    // gives 92410, which is past the end, so the next record starts again at 16200. Times are
    // therefore ascending only within one pass.
    if (secs > 25 * 3600 + 40 * 60) secs = 4 * 3600 + 30 * 60;
  }
  out += "]}\n";
  return out;
}

// Replaces an existing file but doesn't create directories, so OUTDIR must exist. Binary mode
// keeps the newline a single byte on Windows too.
bool save(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffered bytes, so a late write error shows in the test below. A failed
  // open is caught there as well.
  f.close();
  if (!f) {
    std::fprintf(stderr, "gen_bodies: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen_bodies OUTDIR [MEGABYTES...]\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<long> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {1, 10, 100};

  bool ok = save(dir + "/suggest-shibuya.json", suggest(kShibuya)) &&
            save(dir + "/suggest-tokyo.json", suggest(kTokyo)) && save(dir + "/plan.json", plan());
  for (long mb : sizes) {
    // Each size starts from the same seed, so the 1 MB board is the start of
    // the larger ones.
    state = 0x6b6976757266ULL;
    // Once ok is false, the short circuit also skips building the board, not just saving it.
    ok = ok && save(dir + "/departures-" + std::to_string(mb) + "MB.json",
                    departures(static_cast<std::size_t>(mb) * 1000000));
  }
  return ok ? 0 : 1;
}
