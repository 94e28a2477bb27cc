// The timeline picture: well-formed SVG (expat) that names what happened (the console
// lines, the packet and who received it), laid out without overlapping notes, rendered
// by Debian's headless Chromium into a picture that shows the lanes in their colours;
// and the VCD and SVG files byte-identical from run to run.
#include <expat.h>
#include <png.h>
#include <unistd.h>

#include "sim/tools/timeline_svg.h"
#include "tools_support.h"

namespace {

using namespace tools_test;

struct SvgText {
    std::string cls, text;
    double y = 0;
};

// Parses the document; false when it is not well-formed XML.
bool parse_svg(const std::string& doc, std::vector<SvgText>& texts, std::string& error) {
    struct State {
        std::vector<SvgText>* texts;
        bool in_text = false;
    } st{&texts};
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &st);
    XML_SetElementHandler(
        p,
        [](void* u, const XML_Char* name, const XML_Char** attrs) {
            auto* s = static_cast<State*>(u);
            if (std::string(name) != "text") return;
            SvgText t;
            for (int i = 0; attrs[i]; i += 2) {
                if (std::string(attrs[i]) == "class") t.cls = attrs[i + 1];
                if (std::string(attrs[i]) == "y") t.y = std::stod(attrs[i + 1]);
            }
            s->texts->push_back(t);
            s->in_text = true;
        },
        [](void* u, const XML_Char* name) {
            if (std::string(name) == "text") static_cast<State*>(u)->in_text = false;
        });
    XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* s, int len) {
        auto* st2 = static_cast<State*>(u);
        if (st2->in_text) st2->texts->back().text.append(s, static_cast<std::size_t>(len));
    });
    const bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    if (!ok) error = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
                     std::to_string(XML_GetCurrentLineNumber(p));
    XML_ParserFree(p);
    return ok;
}

struct Picture {
    unsigned width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    std::size_t count(std::uint8_t r, std::uint8_t g, std::uint8_t b) const {
        std::size_t n = 0;
        for (std::size_t i = 0; i + 3 < rgba.size(); i += 4)
            if (rgba[i] == r && rgba[i + 1] == g && rgba[i + 2] == b) ++n;
        return n;
    }
};

bool read_png(const fs::path& p, Picture& pic) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, p.c_str())) return false;
    img.format = PNG_FORMAT_RGBA;
    pic.width = img.width;
    pic.height = img.height;
    pic.rgba.resize(PNG_IMAGE_SIZE(img));
    const bool ok = png_image_finish_read(&img, nullptr, pic.rgba.data(), 0, nullptr) != 0;
    png_image_free(&img);
    return ok;
}

// Headless Chromium as the documentation says to run it, with a profile of its own.
bool render(const fs::path& svg, const fs::path& png, const fs::path& dir) {
    std::string width = "900", height = "2400";
    std::smatch m;
    const std::string doc = slurp(svg);
    if (std::regex_search(doc, m, std::regex("width=\"([0-9]+)")) ) width = m[1];
    if (std::regex_search(doc, m, std::regex("height=\"([0-9]+)"))) height = m[1];
    std::vector<std::string> argv = {"chromium", "--headless", "--disable-gpu", "--disable-background-networking",
                                     "--disable-component-update", "--disable-sync", "--no-first-run",
                                     "--hide-scrollbars", "--user-data-dir=" + (dir / "profile").string(),
                                     "--screenshot=" + png.string(), "--window-size=" + width + "," + height,
                                     "file://" + svg.string()};
    if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");  // Chromium refuses root otherwise
    Child c(argv, dir / "chromium.out");
    return c.wait(120s) == 0 && fs::exists(png);
}

std::vector<std::string> console_lines(const std::string& console) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : console) {
        if (c == '\n') {
            if (line.find_first_not_of(' ') != std::string::npos) lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    return lines;
}

using Timeline = DirTest;

// A duoradio run up to the printed packet: the picture says what happened and Chromium
// draws it with the console bars and the radio lanes in their mode colours.
TEST_F(Timeline, DuoradioRunRendersInChromium) {
    require_program("chromium");
    std::string console, err;
    ASSERT_EQ(run_program({sim_program(), "--seconds", "4.4", "--timeline", (dir_ / "run.svg").string(),
                           duoradio_image()},
                          console, &err),
              0)
        << err;
    std::vector<SvgText> texts;
    std::string xml_error;
    ASSERT_TRUE(parse_svg(slurp(dir_ / "run.svg"), texts, xml_error)) << xml_error;

    // Every console line at its time, in order.
    std::vector<std::string> shown;
    for (const auto& t : texts)
        if (t.cls == "c" || t.cls == "cf") shown.push_back(t.text);
    EXPECT_EQ(shown, console_lines(console));
    // The packet: its sender, its size on the air, who received it.
    bool packet = false;
    for (const auto& t : texts)
        packet |= t.cls == "a" && t.text.find("spi2 sends 18 bytes") != std::string::npos &&
                  t.text.find("spi3 received") != std::string::npos;
    EXPECT_TRUE(packet);
    // Notes in time order never overlap.
    double last = -1e9;
    for (const auto& t : texts) {
        if (t.cls != "c" && t.cls != "cf" && t.cls != "a" && t.cls != "f" && t.cls != "p") continue;
        EXPECT_GE(t.y, last + 12.9) << t.text;
        last = t.y;
    }

    ASSERT_TRUE(render(dir_ / "run.svg", dir_ / "run.png", dir_)) << slurp(dir_ / "chromium.out");
    Picture pic;
    ASSERT_TRUE(read_png(dir_ / "run.png", pic));
    EXPECT_GT(pic.width, 600u);
    EXPECT_GT(pic.height, 1000u);
    std::size_t white = pic.count(255, 255, 255);
    EXPECT_LT(white, pic.rgba.size() / 4 * 95 / 100) << "nearly blank";
    EXPECT_GT(pic.count(0x5c, 0x6b, 0xc0), 1000u) << "console bars";
    EXPECT_GT(pic.count(0x43, 0xa0, 0x47), 1000u) << "radios in RX";
    EXPECT_GT(pic.count(0x64, 0xb5, 0xf6), 1000u) << "radios in standby";
    EXPECT_GT(pic.count(0xe5, 0x39, 0x35), 20u) << "the transmitter in TX";
}

// Console lines closer together than a text line are pushed down, never on top of
// each other; bytes XML cannot carry and markup characters come out as text.
TEST(TimelineLayout, CrowdedLinesAndOddBytesStayReadable) {
    sim::TimelineSvg tl;
    sim::Picos t = 0;
    const sim::Picos frame = sim::periods(10, 9600);
    auto line = [&](const std::string& s) {
        for (char c : s + "\r\n") {
            t += frame;
            tl.on_event(sim::Event{t, sim::ConsoleByte{static_cast<std::uint8_t>(c), t - frame, t}});
        }
    };
    for (int i = 0; i < 40; ++i) line("x");  // a line every 3 ms: 1.5 px apart at the scale
    line(std::string("<&>\x01\x1b\xff\"'"));
    std::vector<SvgText> texts;
    std::string xml_error;
    ASSERT_TRUE(parse_svg(tl.render(t), texts, xml_error)) << xml_error;
    double last = -1e9;
    int lines = 0;
    for (const auto& s : texts) {
        if (s.cls != "c") continue;
        ++lines;
        EXPECT_GE(s.y, last + 12.9);
        last = s.y;
    }
    EXPECT_EQ(lines, 41);
    EXPECT_EQ(texts.back().text, "<&>\xC2\xB7\xC2\xB7\xC2\xB7\"'");
}

// A console line that says FAILED is drawn in red; each packet gets a bar beside its
// note as long as its time on the air, at one scale for all packets.
TEST(TimelineLayout, FailedLinesInRedAndPacketsAtTheirDuration) {
    sim::TimelineSvg tl;
    sim::Picos t = 0;
    auto line = [&](const std::string& text) {
        const sim::Picos frame = sim::periods(10, 9600);
        for (char c : text + "\r\n") {
            t += frame;
            tl.on_event(sim::Event{t, sim::ConsoleByte{static_cast<std::uint8_t>(c), t - frame, t}});
        }
    };
    auto packet = [&](sim::Picos from, sim::Picos length, sim::rfm::RxOutcome outcome) {
        sim::AirRecord r;
        r.sender = "spi2";
        r.start = from;
        r.end = from + length;
        r.bytes.assign(18, 0x41);
        r.rx = {{"spi3", outcome}};
        tl.on_event(sim::Event{r.end, r});
    };
    line("packet 1 ok");
    packet(100 * sim::kPicosPerMs, 15 * sim::kPicosPerMs, sim::rfm::RxOutcome::Received);
    line("recv: FAILED (crc)");
    packet(400 * sim::kPicosPerMs, 30 * sim::kPicosPerMs, sim::rfm::RxOutcome::Crc);
    t = 600 * sim::kPicosPerMs;
    line("done");
    const std::string doc = tl.render(t);
    std::vector<SvgText> texts;
    std::string xml_error;
    ASSERT_TRUE(parse_svg(doc, texts, xml_error)) << xml_error;
    std::vector<std::string> red, plain;
    for (const auto& s : texts) {
        if (s.cls == "cf") red.push_back(s.text);
        if (s.cls == "c") plain.push_back(s.text);
    }
    EXPECT_EQ(red, std::vector<std::string>{"recv: FAILED (crc)"});
    EXPECT_EQ(plain, (std::vector<std::string>{"packet 1 ok", "done"}));
    EXPECT_NE(doc.find("text.cf{fill:" + std::string(sim::TimelineSvg::kFailedColour)), std::string::npos);

    std::vector<double> widths;
    const std::regex bar(R"re(<rect class="pk" x="[0-9.]+" y="[0-9.]+" width="([0-9.]+)" height="10" fill="(#[0-9a-f]+)")re");
    std::vector<std::string> fills;
    for (std::sregex_iterator it(doc.begin(), doc.end(), bar), stop; it != stop; ++it) {
        widths.push_back(std::stod((*it)[1]));
        fills.push_back((*it)[2]);
    }
    ASSERT_EQ(widths.size(), 2u);
    EXPECT_NEAR(widths[1] / widths[0], 2.0, 0.02) << "bars in proportion to the time on the air";
    EXPECT_GE(widths[0], 100.0) << "a 15 ms packet readable at a glance";
    EXPECT_LE(widths[1], 320.0);
    EXPECT_EQ(fills, (std::vector<std::string>{"#2e7d32", "#c62828"}));
}

// Spans merged as they come leave few behind: a receiver polling SPI3 every 10 us for
// 20 simulated seconds (2 million cycles) is held as a handful of bars.
TEST(TimelineLayout, SpiCyclesMergeAsTheyCome) {
    sim::TimelineSvg tl;
    for (std::int64_t ns = 0; ns < 20'000'000'000; ns += 10'000) {
        sim::SpiCycle c;
        c.port = "spi3";
        c.start_ns = ns;
        c.end_ns = ns + 1300;
        tl.on_event(sim::Event{static_cast<sim::Picos>(c.end_ns) * sim::kPicosPerNs, std::move(c)});
    }
    EXPECT_LE(tl.spans_held(), 4u);
}

// Same image and options, same files: the VCD, the SVG and the radio log of two runs are
// identical.
TEST_F(Timeline, FilesAreTheSameFromRunToRun) {
    for (int run = 0; run < 2; ++run) {
        std::string console, err;
        const std::string n = std::to_string(run);
        ASSERT_EQ(run_program({sim_program(), "--seconds", "4", "--no-hse", "--timeline",
                               (dir_ / ("t" + n + ".svg")).string(), "--vcd", (dir_ / ("v" + n + ".vcd")).string(),
                               "--vcd-from", "0.5", "--radio-log", (dir_ / ("r" + n + ".log")).string(),
                               duoradio_image()},
                              console, &err),
                  0)
            << err;
    }
    EXPECT_GT(fs::file_size(dir_ / "v0.vcd"), 10000u);
    EXPECT_TRUE(slurp(dir_ / "t0.svg") == slurp(dir_ / "t1.svg"));
    EXPECT_TRUE(slurp(dir_ / "v0.vcd") == slurp(dir_ / "v1.vcd"));
    EXPECT_GT(fs::file_size(dir_ / "r0.log"), 10000u);
    EXPECT_TRUE(slurp(dir_ / "r0.log") == slurp(dir_ / "r1.log"));
}

}  // namespace
