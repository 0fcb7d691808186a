# cmake -DIN=<json> -DOUT=<cpp> -P embed.cmake: the rule table's data file
# as a C++ string the program carries.
file(READ ${IN} content)
file(WRITE ${OUT} "// Made from leak_rules.json at build time.\n#include \"clipfilter/leak_rules.h\"\n\nnamespace vintrel::clipfilter {\nconst char kLeakRulesJSON[] = R\"vintrel_json(${content})vintrel_json\";\n}\n")
