# The README's "Try it" steps, with the board client and the status lines they use.
if(FUZZ)
  return()
endif()
# In two scripts: whole, the longest of the suite ran on alone for minutes after the others.
blackbox_test(try_it test_try_it.py --without RunSh,RunMistakes,BoardClient)
blackbox_test(try_it_run test_try_it.py RunSh RunMistakes BoardClient)
blackbox_cost(try_it 110)
blackbox_cost(try_it_run 135)
