# Unity builds: a target's C++ sources compile several to a unit, so the headers they share
# (Qt, OpenCV, GoogleTest, the project's own) are parsed, and their inline code generated, once
# per unit instead of once per source.
#
#   quillane_unity_build(<target> <sources per unit>)
#
# Files that define helpers of the same name (in an anonymous namespace, or static) must not
# share a unit: QUILLANE_UNITY_APART lists such files, one entry per set of files kept pairwise
# apart (paths from the project's top folder, joined by commas). A redefinition or an ambiguous
# name in a Unity/unity_*.cxx names the two files to add. A source with
# SKIP_UNITY_BUILD_INCLUSION compiles alone. The units are formed when the target's folder has
# been read, so sources added to the target later in the folder take part.
option(QUILLANE_UNITY_BUILD "Compile the application's and the tests' sources several to a unit" ON)

set(QUILLANE_UNITY_APART
    # application
    app/model/QuilClipComposition.cpp,app/model/QuilStoryboard.cpp
    app/model/QuilAssetItem.cpp,app/model/TransportObject.cpp
    app/panes/QuilAnalyzePanel.cpp,app/panes/QuilExportClipsPanel.cpp
)

function(quillane_unity_build target batch)
  if(NOT QUILLANE_UNITY_BUILD)
    return()
  endif()
  # The arguments of a deferred call are read when it runs: pass their values.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _quillane_unity_groups [[${target}]] [[${batch}]])")
endfunction()

function(_quillane_unity_groups target batch)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(groups 0)
  foreach(source ${sources})
    if(NOT source MATCHES "\\.(cpp|cxx|cc)$")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    get_source_file_property(skip "${path}" SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(taken "${path}" UNITY_GROUP)
    if(skip OR taken)
      # Left alone, or a source of several targets already placed by another one of them.
      continue()
    endif()
    file(RELATIVE_PATH name "${PROJECT_SOURCE_DIR}" "${path}")
    set(apart "")
    foreach(entry ${QUILLANE_UNITY_APART})
      string(REPLACE "," ";" members "${entry}")
      if(name IN_LIST members)
        list(APPEND apart ${members})
      endif()
    endforeach()
    # The first unit with room and without a source to keep apart from this one.
    set(chosen "")
    set(index 0)
    while(index LESS groups)
      list(LENGTH group_${index} size)
      if(size LESS batch)
        set(clash FALSE)
        foreach(member ${group_${index}})
          if(member IN_LIST apart)
            set(clash TRUE)
            break()
          endif()
        endforeach()
        if(NOT clash)
          set(chosen ${index})
          break()
        endif()
      endif()
      math(EXPR index "${index} + 1")
    endwhile()
    if(chosen STREQUAL "")
      set(chosen ${groups})
      set(group_${chosen} "")
      set(paths_${chosen} "")
      math(EXPR groups "${groups} + 1")
    endif()
    list(APPEND group_${chosen} ${name})
    list(APPEND paths_${chosen} "${path}")
  endforeach()
  # A unit of one source is the source alone.
  set(units 0)
  set(index 0)
  while(index LESS groups)
    list(LENGTH paths_${index} size)
    if(size GREATER 1)
      set_source_files_properties(${paths_${index}} PROPERTIES UNITY_GROUP "${target}.${index}")
      math(EXPR units "${units} + 1")
    endif()
    math(EXPR index "${index} + 1")
  endwhile()
  if(units EQUAL 0)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A source included into a unit is no longer the main file: gcc then warns about classes
  # that use its anonymous namespace.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
