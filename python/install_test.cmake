# Installs the python component into a scratch prefix and imports the
# package from there, in a fresh interpreter that sees nothing of the build.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --component python --prefix ${PREFIX}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install of the python component failed")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH PYTHONPATH=${PREFIX}/${SITE}
          ${PYTHON} -I -c "import sys; sys.path.insert(0, '${PREFIX}/${SITE}'); import tempfile, vantor; assert vantor.__file__.startswith('${PREFIX}'), vantor.__file__; b = vantor.open(tempfile.mkdtemp()); assert b.publish('t', b'x') == 1; b.close(); print('ok')"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "ok")
  message(FATAL_ERROR "import from the installed package failed: ${out}${err}")
endif()
