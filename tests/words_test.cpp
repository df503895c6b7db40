// The words as the tests know them (tests/expected.h) against every place a
// user reads them: the tool's own usage text, the manual page (its synopsis,
// its list of words, and the words it says detach), the completions of led
// and led-sim in bash, zsh and fish, the README's word table, and the
// effects the boot units' words file and the README offer them. A word
// that one of them lacks, or has in addition, fails here.
#include "harness.h"

#include <algorithm>
#include <regex>
#include <set>

namespace {

using led_test::make_sim;
using ::testing::Contains;
using word_set = std::set<std::string>;

struct words {
    word_set colours;
    word_set states;
};

words expected_words()
{
    words w;
    for (const expected::colour &c : expected::colours)
        w.colours.insert(c.word);
    for (const expected::state &s : expected::states)
        w.states.insert(s.word);
    return w;
}

std::string source_file(const std::string &path)
{
    std::ifstream in(std::string(LED_SOURCE_DIR) + "/" + path);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The words of `text` between the separators the usage text and the manual
// page use: "r|g|b", "[on/off]", "blink_slow | blink_fast".
word_set split_words(const std::string &text)
{
    word_set out;
    static const std::regex word("[A-Za-z_]+");
    for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it)
        out.insert(it->str());
    return out;
}

// The part of `text` from the line that starts with `from` up to the next
// line that starts with `to` (or the end).
std::string section(const std::string &text, const std::string &from, const std::string &to)
{
    const size_t start = text.find("\n" + from);
    EXPECT_NE(start, std::string::npos) << "no line starting with '" << from << "'";
    if (start == std::string::npos)
        return "";
    const size_t end = text.find("\n" + to, start + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(words, of_the_usage_text)
{
    auto sim = make_sim();
    const auto r = sim.run({}, "led");
    ASSERT_EQ(r.status, 0);
    // Each line: the name, the colours in brackets, then the states.
    words seen;
    static const std::regex line(R"(led (\[[^\]]*\]) (.*))");
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) {
        std::smatch m;
        if (!std::regex_search(l, m, line))
            continue;
        for (const std::string &w : split_words(m[1]))
            seen.colours.insert(w);
        for (const std::string &w : split_words(m[2]))
            seen.states.insert(w);
    }
    EXPECT_EQ(seen.colours, expected_words().colours);
    EXPECT_EQ(seen.states, expected_words().states);
}

TEST(words, of_the_manual_page)
{
    const std::string page = source_file("doc/led.1");
    // SYNOPSIS: each form's first .Cm line lists the colours, its second
    // the states.
    words synopsis;
    const std::string syn = section(page, ".Sh SYNOPSIS", ".Sh ");
    std::istringstream lines(syn);
    int cm_in_form = 0;
    for (std::string l; std::getline(lines, l);) {
        if (l == ".Nm")
            cm_in_form = 0;
        else if (l.starts_with(".Cm "))
            (cm_in_form++ == 0 ? synopsis.colours : synopsis.states)
                .merge(split_words(l.substr(4)));
    }
    EXPECT_EQ(synopsis.colours, expected_words().colours) << syn;
    EXPECT_EQ(synopsis.states, expected_words().states) << syn;

    // DESCRIPTION: the list of words, one .It Cm entry each.
    word_set listed;
    const std::string desc = section(page, ".Sh DESCRIPTION", ".El");
    static const std::regex item(R"(\n\.It Cm ([A-Za-z_]+)\n)");
    for (std::sregex_iterator it(desc.begin(), desc.end(), item), end; it != end; ++it)
        listed.insert((*it)[1]);
    word_set all = expected_words().colours;
    all.merge(expected_words().states);
    EXPECT_EQ(listed, all);

    // The list is indented by its longest word, which would otherwise run
    // into its text.
    std::smatch width;
    static const std::regex width_of_list(R"(\n\.Bl -tag -width ([A-Za-z_]+)\n)");
    ASSERT_TRUE(std::regex_search(desc, width, width_of_list)) << desc;
    const std::string longest = *std::ranges::max_element(all, {}, &std::string::size);
    EXPECT_THAT(all, Contains(width[1].str()));
    EXPECT_EQ(width[1].str().size(), longest.size())
        << "-width " << width[1] << ", but the longest word is " << longest;
}

TEST(words, that_detach_in_the_manual_page)
{
    // "Effects in the background" names the states that detach, one .Cm
    // line each, before it says that they never end.
    const std::string effects =
        section(source_file("doc/led.1"), ".Ss Effects in the background", "never end by");
    word_set named;
    static const std::regex cm(R"(\n\.Cm ([A-Za-z_]+))");
    for (std::sregex_iterator it(effects.begin(), effects.end(), cm), end; it != end; ++it)
        named.insert((*it)[1]);
    word_set detaching;
    for (const expected::state &s : expected::states)
        if (s.detaches)
            detaching.insert(s.word);
    EXPECT_EQ(named, detaching) << effects;
}

// The effects the boot units may run, as their words file and the README's
// "At boot" list them: "blink_slow, blink_fast or breathe".
TEST(words, of_the_boot_units_effect_lists)
{
    struct listing {
        const char *file;
        const char *list; // group 1: the words
    };
    static const listing places[] = {
        {"packaging/defaults", R"(\n# The effect: ([^.\n]*)\.\n)"},
        {"README.md", R"(`LED_EFFECT=breathe` the effect \(([^)]*)\))"},
    };
    word_set detaching;
    for (const expected::state &s : expected::states)
        if (s.detaches)
            detaching.insert(s.word);
    for (const listing &l : places) {
        SCOPED_TRACE(l.file);
        const std::string text = source_file(l.file);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, std::regex(l.list)));
        word_set listed = split_words(m[1]);
        listed.erase("or");
        EXPECT_EQ(listed, detaching) << m[0];
    }
}

TEST(words, of_the_completion)
{
    // Each file's two lists, the colours' and the states', each found by
    // its position (group 1, `colours_at` for the colours) and its words
    // (group 2).
    struct completion {
        const char *file;
        const char *lists;
        const char *colours_at;
    };
    static const completion files[] = {
        {"completion/led", R"(([12])\) words='([^']*)')", "1"},
        {"completion/led-sim", R"(([01])\) mapfile -t COMPREPLY < <\(compgen -W '([^']*)')", "0"},
        {"completion/_led", R"('([12]):[a-z]+:\(([^)]*)\)')", "1"},
        {"completion/_led-sim", R"('([12]):[a-z]+:\(([^)]*)\)')", "1"},
        {"completion/led.fish", R"(__fish_is_nth_token ([12])' -a '([^']*)')", "1"},
        {"completion/led-sim.fish", R"(test \(__led_sim_words\) = ([01])' -a '([^']*)')", "0"},
    };
    for (const completion &c : files) {
        SCOPED_TRACE(c.file);
        const std::string script = source_file(c.file);
        const std::regex position(c.lists);
        words offered;
        int lists = 0;
        for (std::sregex_iterator it(script.begin(), script.end(), position), end; it != end;
             ++it, ++lists)
            for (const std::string &w : split_words((*it)[2]))
                ((*it)[1] == c.colours_at ? offered.colours : offered.states).insert(w);
        EXPECT_EQ(lists, 2);
        EXPECT_EQ(offered.colours, expected_words().colours);
        EXPECT_EQ(offered.states, expected_words().states);
    }
}

TEST(words, of_the_readme_table)
{
    // The table under "What it does": each row's first cell holds words
    // in backticks.
    const std::string table = section(source_file("README.md"), "## What it does", "## ");
    word_set listed;
    static const std::regex row(R"(\n\| ([^|]*)\|)");
    static const std::regex quoted("`([^`]*)`");
    for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it) {
        const std::string cell = (*it)[1];
        for (std::sregex_iterator q(cell.begin(), cell.end(), quoted), qend; q != qend; ++q)
            listed.insert((*q)[1]);
    }
    word_set all = expected_words().colours;
    all.merge(expected_words().states);
    EXPECT_EQ(listed, all) << table;
}

} // namespace
