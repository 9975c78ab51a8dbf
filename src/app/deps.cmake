# Credential store (Secret Service), X11 desktop probes and input simulation
# (own XCB connections, XTest), screenshots as PNG.
list(APPEND TARNEL_CORE_PKGS libsecret-1 xcb xcb-xtest libpng)
