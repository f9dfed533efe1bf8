// The kirun.sh template runs under /bin/sh with the real trainer, and a
// failed training is never hidden behind a successful export.
#include <gtest/gtest.h>

#include "DriverTestUtil.h"
#include "TemplateFiles.h"

using namespace testutil;
using namespace drivertest;

TEST(KirunScript, TrainsAndExportsUnderBinSh)
{
    ScopedTempDir tmp;
    TemplateFiles::templateShellOfMarlovan("kirun.sh", false);
    TemplateFiles::templateInputOfMarlovan("kirun.prop", false);
    std::string prop = readFile("kirun.prop");
    prop.replace(prop.find("epochs         2000"), 19, "epochs         3");
    writeFile("kirun.prop", prop);
    writeFile("kirun.train", readFile(std::string(DRIVER_DATA_DIR) + "/../sic-small.train"));

    const ScopedEnv path("PATH", pathWith(KIRUN_BIN_DIR));
    RunResult r = run("timeout -k 5 120 /bin/sh ./kirun.sh");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fileExists("ffield.kirun"));
    EXPECT_NE(readFile("kirun.e_out").find("Store the neural network"), std::string::npos);
    EXPECT_EQ(r.out + r.err, "");  // the export's own output goes nowhere

    // The training fails (no data); the stored networks of the first run
    // would let the export succeed on its own.
    remove("kirun.train");
    remove("ffield.kirun");
    r = run("timeout -k 5 120 /bin/sh ./kirun.sh");
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(fileExists("ffield.kirun"));
    EXPECT_NE(readFile("kirun.e_out").find("[STOP]"), std::string::npos);
    EXPECT_EQ(run("timeout -k 5 120 kirun --export >/dev/null 2>&1").status, 0);
    EXPECT_TRUE(fileExists("ffield.kirun"));
}
