/* The configuration the C test programs create their instances from: two
 * stand-in gloves and one hand target, served by the stand-in modules that
 * the programs' seams lend the library. */
#ifndef MOVRA_TESTS_C_STAND_IN_CONFIG_H
#define MOVRA_TESTS_C_STAND_IN_CONFIG_H

static const char kConfig[] =
    "{\"devices\":["
    "{\"type\":\"glove\",\"source\":\"left\",\"side\":\"left\",\"connection\":{\"kind\":\"serial\"},"
    "\"settings\":{}},"
    "{\"type\":\"glove\",\"source\":\"right\",\"side\":\"right\",\"connection\":{\"kind\":\"serial\"},"
    "\"settings\":{}}],"
    "\"targets\":[{\"type\":\"hand\",\"source\":{\"type\":\"glove\",\"side\":\"left\"}}],"
    "\"algorithms\":{}}";

#endif
