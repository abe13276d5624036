"""The kinds of warning fillrate gives, and a warning as a check finds it:
its text, its kind, and the program and configuration it concerns where
it has them. Everything that selects, groups or ranks by warnings does so
by kind, never by their words; the words are for people."""
import enum
from typing import Optional


class Kind(enum.Enum):
    """A kind of warning: its name in the results file, what it says in a
    few words (fillrate(1)'s WARNINGS), and, for a kind that makes a
    program's figure untrustworthy, the words the report ranks it apart
    with."""

    def __new__(cls, key, about, distrust=None, note=False):
        member = object.__new__(cls)
        member._value_ = key
        member.about = about
        member.distrust = distrust
        member.label = "note" if note else "warning"   # what it is printed as
        return member

    SOFTWARE_RASTERISER = ("software_rasteriser", "a software rasteriser draws while the machine "
                           "has a GPU: the CPU is measured",
                           "the CPU drew, on a machine with a GPU")
    CPU_AGAINST_GPU = ("cpu_against_gpu", "some configurations draw on the CPU and others on a "
                       "GPU")
    REMOTE_DISPLAY = ("remote_display", "DISPLAY is a remote X display: the network is measured",
                      "drawn on a remote display: the network was measured")
    WINDOW = ("window", "a framebuffer of another size than the score counts",
              "a framebuffer of another size than the score counts")
    SWAPS_WAIT = ("swaps_wait", "the empty frames' swaps wait for the display's refresh")
    REFRESH_BOUND = ("refresh_bound", "a run's frames were bounded by the refresh, not the GPU",
                     "bounded by the display's refresh")
    UNPACED = ("unpaced", "the buffer swaps did not pace the frames: the driver queued them",
               "not trustworthy on this driver: its swaps did not pace the frames")
    SPREAD = ("spread", "a program's runs spread by more than 5%",
              "its runs spread by more than 5%")
    UNKNOWN_VARIABLE = ("unknown_variable", "a variable of a driver's family that no driver of it "
                        "reads: a typo, which the driver ignores")
    SAME_DRIVER = ("same_driver", "two configurations that choose the driver differently drew "
                   "with the same driver builds")
    ABSENT_DRIVER = ("absent_driver", "a configuration sets variables for a driver that did not "
                     "draw it: the machine lacks it, or the choice fell back to another")
    OTHER_GPU = ("other_gpu", "the machine has a GPU that drew in no configuration")
    GOVERNOR = ("governor", "the CPU's governor is not performance while a software rasteriser "
                "draws")
    POWER_LEVEL = ("power_level", "a GPU's power level holds its clock down")
    THROTTLING = ("throttling", "the GPU was throttled")
    POWER_CAP = ("power_cap", "a note: the GPU held its clock at its power limit while it drew, "
                 "as a GPU under full load does", None, True)
    CLOCKS = ("clocks", "the GPU's clock moved by more than 5% between runs")
    BUSY = ("busy", "other processes kept cores busy before or during a run")
    STEAL = ("steal", "a virtual machine's host took its CPUs (steal time)")
    THROTTLED_MORE = ("throttled_more", "a configuration was throttled, or lost CPU to the host, "
                      "while it drew more often than the first: its ratio may include throttling "
                      "of its own")
    UNDECIDABLE = ("undecidable", "a gate's threshold is closer than the session's most rounds "
                   "can tell at the noise of its first rounds")
    UNPINNED = ("unpinned", "the clocks could not be held, and the session went on unpinned as "
                "asked")
    PIN_MOVED = ("pin_moved", "a GPU whose clocks were pinned still moved its clock while it drew",
                 "its clock moved though it was pinned")
    PIN_DIFFERS = ("pin_differs", "one side was measured with pinned clocks and another not")
    PIN_LOST = ("pin_lost", "the clocks' holder ended while the session ran: the clocks were given "
                "back, and the session stopped", "its clocks' holder ended while it ran")
    ABOVE_BOUND = ("above_bound", "a score above its GPU's theoretical rate: a clock above the "
                   "highest its driver states, a counted size that is wrong, or another GPU's "
                   "figures", "above its GPU's theoretical rate")
    GPU_READER = ("gpu_reader", "a reader of the GPU's state failed, and is not asked again")
    UNKNOWN = ("unknown", "a warning of an older file that this fillrate does not know")

    def warning(self, text, program=None, configuration=None, figure=None):
        return Warning(self, text, program, configuration, figure)


class Warning(str):
    """A warning's text, which prints and compares as the text, with the
    Kind that found it, the program and configuration it concerns (None
    where it concerns every program, or where the record it sits in
    names the configuration) and the figure its check held against its
    limit (cores busy, refresh periods...; None where there is none): the
    higher, the worse."""

    def __new__(cls, kind, text, program=None, configuration=None, figure=None):
        found = super().__new__(cls, text)
        found.kind, found.program, found.configuration = kind, program, configuration
        found.figure = figure
        return found

    def __getnewargs__(self):
        return self.kind, str(self), self.program, self.configuration, self.figure

    @property
    def text(self) -> str:
        return str(self)

    def concerns(self, program) -> bool:
        """Whether it bears on this program's figures."""
        return self.program is None or self.program == program

    def to_json(self):
        return {"kind": self.kind.value, "text": self.text, "program": self.program,
                "configuration": self.configuration, "figure": self.figure}


def kind_named(key) -> Optional[Kind]:
    """The Kind a results file names, or None for a name this fillrate
    does not know."""
    try:
        return Kind(key)
    except ValueError:
        return None
