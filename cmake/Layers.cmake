# SPDX-License-Identifier: GPL-3.0-or-later
# The program's layers, each a target of its own, linked the way calls go:
# app -> window -> transfer -> platform, and platform/linux, which links
# platform and which only the program, the tests and the benchmarks link.
#
# A layer's headers are reached only through an include root of its own in
# the build folder: links to the headers of the layer's folder, under their
# paths from the top ("platform/Failure.h"). The root is public, so that a
# layer sees its own headers and those of the layers it links, and nothing
# else of the source tree: an include of a layer above it, or of
# platform/linux from a layer that does not link it, finds no file and the
# build fails. The links are made again at each configure, and the headers
# are globbed, so that a header added to a folder is reached at the next
# build.
#
# ostrivel_include_root(TARGET FOLDER): FOLDER's headers (not those of its
# subfolders) for TARGET and whatever links it.
function(ostrivel_include_root target folder)
    set(root ${PROJECT_BINARY_DIR}/include/${target})
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root}/${folder})
    file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    foreach(header IN LISTS headers)
        get_filename_component(name ${header} NAME)
        file(CREATE_LINK ${header} ${root}/${folder}/${name} SYMBOLIC)
    endforeach()
    target_include_directories(${target} PUBLIC ${root})
endfunction()
