// The home view: the summary panel and, once there is a profile, the grid of its cards.
import { ProfileCard } from "./ProfileCard";
import { SummaryPanel } from "./SummaryPanel";
import { useMain } from "../../state/context";

export function HomeView() {
  const profiles = useMain((s) => s.profiles);
  const progressShown = useMain((s) => s.progress !== null);
  return (
    <div className={`mx-auto flex max-w-6xl flex-col gap-6 px-5 py-6 sm:px-8 sm:py-8 ${progressShown ? "pb-44" : ""}`}>
      <SummaryPanel />
      {profiles.length > 0 && (
        <ul className="grid grid-cols-1 gap-5 md:grid-cols-2" data-testid="profile-grid">
          {profiles.map((profile) => (
            <ProfileCard key={profile.id} profile={profile} />
          ))}
        </ul>
      )}
    </div>
  );
}
