#include <gtest/gtest.h>

#include "SettingsTable.h"
#include "TestUtil.h"

#include <climits>

using namespace testutil;

namespace
{

// A small record with one key of each kind, a choice, an alias and a key
// that sets another field, read by the limits of a driver-like file.
struct Record
{
    int steps = 0;
    int method = 0;
    int box = 0;
    int hidden = 0;
    double time = 0.0;
    float rate = 0.0f;
    std::string label;
    int energyNodes = 0;
    int chargeNodes = 0;
};

const unsigned ENERGY = 1;
const unsigned CHARGE = 2;

const settings::Table<Record>& table()
{
    using namespace settings;
    static const Table<Record> rows(
        {
            integer("nnpSteps", &Record::steps, 10)
                .check([](double v) { return v < 1; }, "nnpSteps is not positive: %s")
                .check([](double v) { return v > 1000; }, "nnpSteps is too large: %s")
                .templ(1, "nnpSteps       %d\n"),
            number("timeStep", &Record::time, 0.25)
                .check([](double v) { return v <= 0; }, "timeStep is not positive: %s")
                .templ(1, "timeStep       %.3f\n"),
            number("rate", &Record::rate, 0.5).templ(1, [](double v) { return v < 10 ? "rate %.2f\n" : "rate %.0f\n"; }),
            integer("hidden", &Record::hidden, 7),
            choice("nphMethod", &Record::method, 2, {{"none", 0}, {"apriori", 1}, {"asNptMC", 2}},
                   "incorrect nphMethod (%s): %s")
                .templ(2, "nphMethod      %s\n"),
            choice("nphBoxType", &Record::box, 3, {{"iso", 1}, {"xy-iso", 4}}, "incorrect nphBoxType (%s): %s")
                .unreadable("incorrect box")
                .templ(2, "nphBoxType     %s\n", [](const Record& r) { return r.method != 0; }),
            integer<Record>("aprioriNPH", nullptr, 0).setBy([](Record& r, const Value& v) {
                if (v.integer != 0)
                {
                    r.method = 1;
                }
            }),
            integer("numSteps", &Record::steps, 0).alias(),
            word("label", &Record::label, "none").templ(3, "label          %s\n"),
            integer("nodes", &Record::energyNodes, 40).when(ENERGY).templ(3, "nodes          %d\n").header(0, 1),
            integer("nodes", &Record::chargeNodes, 30).when(CHARGE).templ(3, "nodes          %d\n").header(0, 2)
                .check([](double v) { return v < 1; }, "nodes is not positive: %s"),
        },
        [] {
            Format f;
            f.maxKey = 31;
            f.maxWord = 63;
            return f;
        }());
    return rows;
}

std::string readText(Record* record, const std::string& text, unsigned mode = ENERGY)
{
    writeFile("test.prop", text);
    FILE* fp = fopen("test.prop", "r");
    const std::string message = table().read(*record, fp, "test.prop", mode);
    fclose(fp);
    return message;
}

}

TEST(SettingsTable, ReadsKeysOfEveryKind)
{
    ScopedTempDir tmp;
    Record r;
    table().setDefaults(r);
    EXPECT_EQ(r.steps, 10);
    EXPECT_EQ(r.method, 2);
    EXPECT_EQ(r.hidden, 7);
    EXPECT_EQ(r.label, "none");
    EXPECT_EQ(r.rate, 0.5f);

    EXPECT_EQ(readText(&r, "  # comment\n! other\n\nNNPSTEPS 20 extra words\ntimestep\t0.5\nnphBoxType XY-ISO\n"
                           "label Si-C\nrate 0.1\nnnpSteps 30\nnodes 12\n"
                           "endproperty\nnot a key\n"),
              "");
    EXPECT_EQ(r.steps, 30);  // the later line holds
    EXPECT_EQ(r.time, 0.5);
    EXPECT_EQ(r.box, 4);
    EXPECT_EQ(r.label, "Si-C");
    EXPECT_EQ(r.rate, 0.1f);
    EXPECT_EQ(r.energyNodes, 12);
    EXPECT_EQ(r.chargeNodes, 30);

    // A key of the other mode, an alias, and a key that sets another field.
    EXPECT_EQ(readText(&r, "nodes 5\nnumSteps 44\nnphMethod none\naprioriNPH 0\n", CHARGE), "");
    EXPECT_EQ(r.chargeNodes, 5);
    EXPECT_EQ(r.energyNodes, 12);
    EXPECT_EQ(r.steps, 44);
    EXPECT_EQ(r.method, 0);
    EXPECT_EQ(readText(&r, "aprioriNPH 3\n"), "");
    EXPECT_EQ(r.method, 1);
}

TEST(SettingsTable, MessagesOfBadLines)
{
    ScopedTempDir tmp;
    const std::string longKey(32, 'k');
    const std::string longWord(64, 'w');
    const struct
    {
        std::string text;
        std::string message;
    } cases[] = {
        {"nnpSteps 0\n", "nnpSteps is not positive: test.prop"},
        {"nnpSteps 1001\n", "nnpSteps is too large: test.prop"},
        {"nnpSteps\n", "incorrect 'nnpSteps'"},
        {"nnpSteps 10abc\n", "incorrect 'nnpSteps'"},
        {"nnpSteps 1.5\n", "incorrect 'nnpSteps'"},
        {"nnpSteps 99999999999\n", "incorrect 'nnpSteps'"},
        {"timeStep nan\n", "incorrect 'timeStep'"},
        {"timeStep 1e999\n", "incorrect 'timeStep'"},
        {"timeStep -1\n", "timeStep is not positive: test.prop"},
        {"rate 1e39\n", "incorrect 'rate'"},  // finite as a double, not as a float
        {"nphMethod maybe\n", "incorrect nphMethod (maybe): test.prop"},
        {"nphMethod\n", "incorrect 'nphMethod'"},
        {"nphBoxType\n", "incorrect box"},
        {"aprioriNPH yes\n", "incorrect 'aprioriNPH'"},
        {"steps 3\n", "unknown key word: steps"},
        {longKey + " 1\n", "too long key word in file: test.prop"},
        {"label " + longWord + "\n", "too long word in file: test.prop"},
        {"nnpSteps " + std::string(300, '1') + "\n", "too long line in file: test.prop"},
    };
    for (const auto& c : cases)
    {
        Record r;
        table().setDefaults(r);
        EXPECT_EQ(readText(&r, c.text), c.message) << c.text;
    }

    // A check of a row in force in one mode only.
    Record r;
    EXPECT_EQ(readText(&r, "nodes 0\n", ENERGY), "");
    EXPECT_EQ(readText(&r, "nodes 0\n", CHARGE), "nodes is not positive: test.prop");

    // Keys and words at their limits are taken.
    EXPECT_EQ(readText(&r, "label " + std::string(63, 'w') + "\n"), "");
    EXPECT_EQ(readText(&r, std::string(31, 'k') + " 1\n"), "unknown key word: " + std::string(31, 'k'));
}

TEST(SettingsTable, TemplateAndSharedFields)
{
    ScopedTempDir tmp;
    Record r;
    table().setDefaults(r);
    FILE* fp = fopen("template.prop", "w");
    ASSERT_TRUE(table().write(r, fp, ENERGY));
    fclose(fp);
    EXPECT_EQ(readFile("template.prop"), "nnpSteps       10\ntimeStep       0.250\nrate 0.50\n\n"
                                         "nphMethod      asNptMC\nnphBoxType     ???\n\n"
                                         "label          none\nnodes          40\n");

    // Rows written by condition and in another mode; a form chosen by the value.
    r.method = 0;
    r.rate = 12.0f;
    fp = fopen("template.prop", "w");
    ASSERT_TRUE(table().write(r, fp, CHARGE));
    fclose(fp);
    EXPECT_EQ(readFile("template.prop"), "nnpSteps       10\ntimeStep       0.250\nrate 12\n\n"
                                         "nphMethod      none\n\nlabel          none\nnodes          30\n");

    // What the template writes reads back.
    Record back;
    EXPECT_EQ(readText(&back, readFile("template.prop"), CHARGE), "");
    EXPECT_EQ(back.chargeNodes, 30);
    EXPECT_EQ(back.method, 0);

    // Every numeric field with a row of its own, once: not the alias, not
    // the key without a field, not the word.
    int ints = 0, reals = 0;
    table().forEachShared(r, [&](int&) { ++ints; }, [&](auto&) { ++reals; });
    EXPECT_EQ(ints, 6);
    EXPECT_EQ(reals, 2);
}

TEST(SettingsTable, HeaderLinesAllOrNothing)
{
    Record r;
    table().setDefaults(r);
    const double good[] = {0, 8, 9};
    EXPECT_TRUE(table().takeHeader(r, 0, good, 3, ENERGY | CHARGE));
    EXPECT_EQ(r.energyNodes, 8);
    EXPECT_EQ(r.chargeNodes, 9);

    // A value that fails its row's check, or does not fit an integer field,
    // leaves the whole line untaken.
    const double bad[][3] = {{0, 5, 0}, {0, 5, 2.5}, {0, 5, 1e10}};
    for (const auto& values : bad)
    {
        EXPECT_FALSE(table().takeHeader(r, 0, values, 3, ENERGY | CHARGE));
        EXPECT_EQ(r.energyNodes, 8);
    }
    EXPECT_FALSE(table().takeHeader(r, 0, good, 2, ENERGY | CHARGE));  // too few fields
    EXPECT_TRUE(table().takeHeader(r, 0, bad[0], 3, ENERGY));         // the charge row is out of the mode
    EXPECT_EQ(r.energyNodes, 5);
}
