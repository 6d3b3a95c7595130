# Copies the SDK's app.proto and asks protoc for lite-runtime code, which registers nothing
# process-wide: an app's messages then cannot clash with the framework's copy of them.
file(READ ${IN} text)
file(WRITE ${OUT} "${text}\noption optimize_for = LITE_RUNTIME;\n")
