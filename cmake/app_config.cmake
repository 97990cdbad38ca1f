# The application configuration: config/app.json is its one source. This file reads it into
# CMake variables (ORVIX_VERSION among them) and writes the header that the program compiles in.

set(ORVIX_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/../config/app.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ORVIX_CONFIG_FILE}")
file(READ "${ORVIX_CONFIG_FILE}" ORVIX_CONFIG_JSON)

function(orvix_config_get out)
    string(JSON value GET "${ORVIX_CONFIG_JSON}" ${ARGN})
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A C++ string literal of the text.
function(orvix_cxx_literal out text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

orvix_config_get(ORVIX_VERSION version)
orvix_config_get(ORVIX_IDENTIFIER identifier)

function(orvix_write_app_config header)
    set(lines "")
    foreach(pair
            "kProductName;product_name" "kVersion;version" "kIdentifier;identifier"
            "kDescription;description" "kPackageName;package_name"
            "kUsageService;usage_service" "kUpdatePublicKey;updater;pubkey")
        list(GET pair 0 name)
        list(SUBLIST pair 1 -1 path)
        orvix_config_get(value ${path})
        orvix_cxx_literal(literal "${value}")
        string(APPEND lines "inline constexpr std::string_view ${name} = ${literal};\n")
    endforeach()

    # The main window.
    set(window "")
    foreach(key label url title)
        orvix_config_get(value main_window ${key})
        orvix_cxx_literal(literal "${value}")
        string(APPEND window "    ${literal},\n")
    endforeach()
    foreach(key width height min_width min_height)
        orvix_config_get(value main_window ${key})
        string(APPEND window "    ${value},\n")
    endforeach()

    # The content security policy: directives joined by "; ", sources by single spaces.
    string(JSON count LENGTH "${ORVIX_CONFIG_JSON}" csp)
    math(EXPR last "${count} - 1")
    set(policy "")
    foreach(i RANGE ${last})
        string(JSON n LENGTH "${ORVIX_CONFIG_JSON}" csp ${i})
        math(EXPR n_last "${n} - 1")
        set(directive "")
        foreach(j RANGE ${n_last})
            string(JSON part GET "${ORVIX_CONFIG_JSON}" csp ${i} ${j})
            if(j EQUAL 0)
                set(directive "${part}")
            else()
                string(APPEND directive " ${part}")
            endif()
        endforeach()
        if(i EQUAL 0)
            set(policy "${directive}")
        else()
            string(APPEND policy "; ${directive}")
        endif()
    endforeach()
    orvix_cxx_literal(policy_literal "${policy}")

    string(JSON count LENGTH "${ORVIX_CONFIG_JSON}" updater endpoints)
    math(EXPR last "${count} - 1")
    set(endpoints "")
    foreach(i RANGE ${last})
        string(JSON value GET "${ORVIX_CONFIG_JSON}" updater endpoints ${i})
        orvix_cxx_literal(literal "${value}")
        string(APPEND endpoints "    ${literal},\n")
    endforeach()

    file(CONFIGURE OUTPUT "${header}" CONTENT [=[
#pragma once
// Generated from config/app.json by cmake/app_config.cmake: edit that file, not this one.

#include <array>
#include <string_view>

namespace orvix::config {

@lines@
struct MainWindow {
    std::string_view label;
    std::string_view url;
    std::string_view title;
    int width;
    int height;
    int min_width;
    int min_height;
};

inline constexpr MainWindow kMainWindow{
@window@};

inline constexpr std::string_view kContentSecurityPolicy = @policy_literal@;

inline constexpr std::array kUpdateEndpoints{
@endpoints@};

}  // namespace orvix::config
]=] @ONLY)
endfunction()
